"""What the fake servers share: recording every API request with its reply, canned replies that
tests put in front of the normal ones, JSON routes, and start-up with a printed ready line."""
import asyncio
import collections
import datetime
import json
import os
import sys

import http11
import tlsutil
from http11 import Reply


def now_rfc3339():
    return datetime.datetime.now(datetime.timezone.utc).isoformat().replace("+00:00", "Z")


def refusal(status, text):
    return Reply(status, {"status": False, "message": text, "error": text})


class FakeServer:
    """Subclasses implement `route(request, writer)` and `control_routes()`."""

    def __init__(self):
        self.requests = []
        self.overrides = collections.defaultdict(list)

    async def handle_api(self, request, writer):
        record = {"seq": len(self.requests) + 1, "time": now_rfc3339(), **request.record()}
        self.requests.append(record)
        reply = self.overridden(request.path) or await self.route(request, writer)
        if getattr(reply, "delay", 0):
            await asyncio.sleep(reply.delay)
        record["reply"] = {"status": reply.status, "body": reply.body.decode("utf-8", "replace"),
                           "hang": reply.hang, "hijacked": reply.hijack is not None}
        return reply

    def overridden(self, path):
        queue = self.overrides.get(path)
        if not queue:
            return None
        entry = queue[0]
        entry["count"] -= 1
        if entry["count"] <= 0:
            queue.pop(0)
        if entry.get("hang"):
            return Reply(hang=True)
        if entry.get("raw") is not None:
            reply = Reply(entry.get("status", 200), body=entry["raw"].encode())
        else:
            reply = Reply(entry.get("status", 200), entry.get("body", {}))
        reply.delay = float(entry.get("delay", 0))
        return reply

    @staticmethod
    async def call_json(func, request, context):
        """Runs a JSON endpoint: the body of a non-GET request is decoded first."""
        body = None
        if request.method != "GET":
            try:
                body = request.json()
            except ValueError:
                return refusal(400, "invalid request body")
        result = func(body if isinstance(body, dict) else {}, context)
        if asyncio.iscoroutine(result):
            result = await result
        return result if isinstance(result, Reply) else Reply(200, result)

    @staticmethod
    def dispatch_table(request, name, open_routes, session_routes, session):
        """(function, context) for a route name, or a refusal Reply."""
        func = open_routes.get((request.method, name))
        if func is not None:
            return func, request
        func = session_routes.get((request.method, name))
        if func is None:
            known = {n for _, n in list(open_routes) + list(session_routes)}
            if name in known:
                return refusal(405, "method not allowed"), None
            return refusal(404, "not found"), None
        if session is None:
            return refusal(401, "session not found"), None
        return func, session

    def ctl_requests(self, arg):
        path = arg.get("path")
        return [r for r in self.requests if path is None or r["path"] == path]

    def ctl_clear(self, _arg):
        self.requests.clear()
        return {}

    def ctl_override(self, arg):
        entry = dict(arg)
        entry.setdefault("count", 1)
        self.overrides[entry.pop("path")].append(entry)
        return {}

    def control_router(self):
        router = http11.Router()
        routes = {
            ("POST", "/requests"): self.ctl_requests,
            ("POST", "/clear"): self.ctl_clear,
            ("POST", "/override"): self.ctl_override,
            **self.control_routes(),
        }
        for (method, path), func in routes.items():
            router.add(method, path, func)
        return router


async def serve(name, args, make_server):
    """Starts the API (TLS when asked) and control listeners, prints the ready line (one JSON
    object on standard output) and serves forever."""
    ssl_ctx, ca_cert = tlsutil.tls_from_args(args, name)
    server = make_server(args, ssl_ctx)
    api, api_port = await http11.start_server(server.handle_api, args.host, args.port, ssl_ctx)
    control, control_port = await http11.start_server(server.control_router(), args.host,
                                                      args.control_port)
    scheme = "https" if ssl_ctx else "http"
    server.base_url = f"{scheme}://{args.host}:{api_port}"
    print(json.dumps({"api_port": api_port, "control_port": control_port, "scheme": scheme,
                      "ca": ca_cert, "pid": os.getpid()}), flush=True)
    print(f"fake {name}: {server.base_url} (control http://{args.host}:{control_port}"
          + (f", CA {ca_cert}" if ca_cert else "") + ")", file=sys.stderr, flush=True)
    async with api, control:
        await asyncio.gather(api.serve_forever(), control.serve_forever())


def add_common_args(parser):
    parser.add_argument("--host", default="127.0.0.1", help="loopback address to listen on")
    parser.add_argument("--port", type=int, default=0, help="API port (0: a free port)")
    parser.add_argument("--control-port", type=int, default=0, help="control port (0: free)")
    tlsutil.add_tls_args(parser)


def run(coro):
    try:
        asyncio.run(coro)
    except KeyboardInterrupt:
        pass
