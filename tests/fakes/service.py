#!/usr/bin/python3
"""Fake service web API under /api/v1.0/: key authentication with a cookie session, ping,
browser-confirmed identification, e-mail log-in, servers and joining one, tunnel edit and
shut-down, client releases and their downloads under files/. A control endpoint sets the replies and reports what arrived."""
import argparse
import base64
import json
import os
import secrets
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import fakebase  # noqa: E402
from fakebase import now_rfc3339, refusal  # noqa: E402
from http11 import Reply  # noqa: E402

API = "/api/v1.0"
COOKIE = "service_session"
ZERO_TIME = "0001-01-01T00:00:00Z"


def make_server(hostname, region, server_host, server_key, state=3, num_tunnels=0,
                max_tunnels=0, server_id=None, usage=1):
    """A `Server` record (keys are the field names) with the join reply it gives."""
    sid = server_id or secrets.token_hex(16)
    record = {
        "ID": sid, "Created": now_rfc3339(), "LastUpdate": now_rfc3339(), "Type": 1,
        "State": state, "Bandwidth": {"Daily": 0, "Monthly": 0}, "Uptime": 3600,
        "Hostname": hostname, "Address": "127.0.0.1", "AddressV6": "::1", "Provider": "fake",
        "Region": region, "DataCenter": "loopback", "Version": "fake", "NumTunnels": num_tunnels,
        "MaxTunnels": max_tunnels, "Usage": usage, "NumTokens": 0,
        "CurrentState": {"ServerID": sid, "Errors": [], "Timestamp": ZERO_TIME, "Uptime": 0,
                         "NumTunnels": num_tunnels, "NumConnections": 0, "OnlineTunnels": [],
                         "Http": [], "Tcp": []},
    }
    return {"server": record, "serverHost": server_host, "serverKey": server_key}


def ident_reply(account=None, status=True, error=""):
    account = account or {}
    return {"status": status, "message": "", "maxBandwidth": account.get("maxBandwidth", False),
            "maxTunnels": account.get("maxTunnels", False), "error": error,
            "apiKey": account.get("apiKey", "") if status else "",
            "hostname": account.get("hostname", "") if status else "",
            "tunnelID": account.get("tunnelID", "0" * 32) if status else "0" * 32}


class Service(fakebase.FakeServer):
    def __init__(self, options):
        super().__init__()
        self.options = options
        self.sessions = {}  # cookie -> api key
        self.idents = {}  # token -> "pending" | "confirmed" | "refused:<error>"
        self.edits = []
        self.shutdowns = []
        self.joins = []
        self.base_url = ""

    def account_of_key(self, key):
        return next((a for a in self.options["accounts"] if a.get("apiKey") == key), None)

    def session_of(self, request):
        return self.sessions.get(request.cookies().get(COOKIE))

    def new_session(self, key):
        cookie = secrets.token_hex(16)
        self.sessions[cookie] = key
        return [("Set-Cookie", f"{COOKIE}={cookie}; Path=/; HttpOnly")]

    async def route(self, request, _writer):
        path = request.path
        if not path.startswith(API + "/"):
            return refusal(404, "not found")
        name = path[len(API) + 1:]
        if name.startswith("files/") and request.method == "GET":
            return self.api_file(name[len("files/"):])
        if name.startswith("client/identauth/") and request.method == "GET":
            return self.api_identauth(name[len("client/identauth/"):])
        open_routes = {
            ("POST", "auth"): self.api_auth,
            ("GET", "ping"): self.api_ping,
            ("GET", "client/init"): self.api_client_init,
            ("POST", "client/init/login"): self.api_login,
            ("GET", "releases/clients"): self.api_releases,
        }
        session_routes = {
            ("POST", "tunnel/edit"): self.api_tunnel_edit,
            ("POST", "tunnel/shutdown"): self.api_tunnel_shutdown,
            ("GET", "server"): self.api_servers,
            ("POST", "server/join"): self.api_join,
        }
        func, context = self.dispatch_table(request, name, open_routes, session_routes,
                                            self.session_of(request))
        if context is None:
            return func
        return await self.call_json(func, request, context)

    def api_auth(self, body, _request):
        key = body.get("key", "")
        if self.account_of_key(key) is None:
            return {"status": False, "message": "", "error": "invalid api key"}
        return Reply(200, {"status": True, "message": "authenticated", "error": ""},
                     headers=self.new_session(key))

    def api_ping(self, _body, _request):
        return {"status": True, "message": "pong", "error": ""}

    def api_client_init(self, _body, _request):
        token = secrets.token_hex(16)
        self.idents[token] = "pending"
        return {"status": True, "message": "", "error": "", "value": token,
                "identUrl": f"{self.base_url}/ident/{token}"}

    def api_identauth(self, token):
        state = self.idents.get(token)
        if state is None:
            return Reply(200, ident_reply(status=False, error="invalid identification token"))
        if state == "pending":
            return Reply(200, ident_reply(status=False, error="identification pending"))
        account = self.options["accounts"][0] if self.options["accounts"] else {}
        if state.startswith("refused:"):
            return Reply(200, ident_reply(account, status=False, error=state[len("refused:"):]))
        return Reply(200, ident_reply(account), headers=self.new_session(account.get("apiKey")))

    def api_login(self, body, _request):
        for account in self.options["accounts"]:
            if (account.get("email"), account.get("password")) == (body.get("email"),
                                                                   body.get("password")):
                if account.get("maxTunnels") or account.get("maxBandwidth"):
                    return ident_reply(account, status=False, error="quota reached")
                return Reply(200, ident_reply(account),
                             headers=self.new_session(account.get("apiKey")))
        return ident_reply(status=False, error="invalid credentials")

    def api_releases(self, _body, _request):
        return {"status": True, "message": "", "error": "", "releases": self.options["releases"]}

    def api_file(self, name):
        """A release download: the bytes that `config(files={name: base64})` set."""
        data = self.options["files"].get(name)
        if data is None:
            return Reply(404, {"error": "no such file"})
        return Reply(200, body=base64.b64decode(data),
                     headers=[("Content-Type", "application/octet-stream")])

    def api_tunnel_edit(self, body, key):
        self.edits.append({"key": key, **body})
        return {"status": True, "message": "tunnel updated", "error": ""}

    def api_tunnel_shutdown(self, body, key):
        self.shutdowns.append({"key": key, **body})
        return {"status": True, "message": "tunnel shut down", "error": ""}

    def api_servers(self, _body, _key):
        return {"status": True, "message": "", "error": "",
                "servers": [entry["server"] for entry in self.options["servers"]]}

    def api_join(self, body, key):
        sid = body.get("serverID", "")
        self.joins.append({"key": key, "serverID": sid})
        for entry in self.options["servers"]:
            if entry["server"]["ID"] == sid:
                return {"status": True, "message": "", "error": "",
                        "serverHost": entry["serverHost"], "serverKey": entry["serverKey"]}
        return {"status": False, "message": "", "error": "server not found", "serverHost": "",
                "serverKey": ""}

    # ---- control endpoint -----------------------------------------------------------------

    def ctl_state(self, _arg):
        return {"options": self.options, "sessions": list(self.sessions.values()),
                "idents": self.idents, "edits": self.edits, "shutdowns": self.shutdowns,
                "joins": self.joins, "requestCount": len(self.requests)}

    def ctl_config(self, arg):
        for name, value in arg.items():
            if name not in self.options:
                raise KeyError(f"unknown option {name}")
            self.options[name] = value
        return self.options

    def ctl_add_server(self, arg):
        entry = make_server(**arg)
        self.options["servers"].append(entry)
        return entry

    def ctl_confirm(self, arg):
        """Confirms (or with "error" refuses) a browser identification; default: the latest."""
        token = arg.get("token") or (list(self.idents)[-1] if self.idents else None)
        if token not in self.idents:
            raise LookupError("no identification token")
        self.idents[token] = f"refused:{arg['error']}" if arg.get("error") else "confirmed"
        return {"token": token}

    def control_routes(self):
        return {
            ("GET", "/state"): self.ctl_state,
            ("POST", "/config"): self.ctl_config,
            ("POST", "/add-server"): self.ctl_add_server,
            ("POST", "/confirm"): self.ctl_confirm,
        }


def build_parser():
    parser = argparse.ArgumentParser(
        description="Fake service web API for quelt tests. Prints one JSON line with its ports "
        "when ready, then serves forever.")
    fakebase.add_common_args(parser)
    parser.add_argument("--account", action="append", default=[],
                        help='account as JSON, e.g. {"email":..,"password":..,"apiKey":..,'
                        '"hostname":..,"tunnelID":..}')
    parser.add_argument("--server", action="append", default=[],
                        help='edge server as JSON: {"hostname","region","server_host",'
                        '"server_key"}')
    return parser


def make_service(args, _ssl_ctx):
    options = {
        "accounts": [json.loads(a) for a in args.account],
        "servers": [make_server(**json.loads(s)) for s in args.server],
        "releases": [],
        "files": {},
    }
    return Service(options)


if __name__ == "__main__":
    fakebase.run(fakebase.serve("service", build_parser().parse_args(), make_service))
