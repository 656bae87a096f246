#!/usr/bin/python3
"""Fake DNS-over-HTTPS resolver: GET /dns-query?name=..&type=.. over TLS answered in the JSON
form of public resolvers, for configured names. It counts TLS connections and the queries on
each, so tests can show that the client reuses its resolver connections."""
import argparse
import collections
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import fakebase  # noqa: E402
from http11 import Reply  # noqa: E402

TYPES = {"A": 1, "CNAME": 5, "TXT": 16, "AAAA": 28}
TTL = 300
NXDOMAIN = 3


def canonical(name):
    return name.lower().rstrip(".")


class Doh(fakebase.FakeServer):
    def __init__(self, records):
        super().__init__()
        self.records = {canonical(k): v for k, v in records.items()}
        self.connections = collections.OrderedDict()  # peer -> number of queries

    def answer(self, name, qtype):
        fqdn = canonical(name) + "."
        reply = {"Status": 0, "TC": False, "RD": True, "RA": True, "AD": False, "CD": False,
                 "Question": [{"name": fqdn, "type": qtype}]}
        entry = self.records.get(canonical(name))
        if entry is None:
            reply["Status"] = NXDOMAIN
            return reply
        answers = []
        # As recursive resolvers do, a CNAME is reported for every query of the name.
        for kind in ("CNAME", *(k for k, v in TYPES.items() if v == qtype and k != "CNAME")):
            for value in entry.get(kind, []):
                answers.append({"name": fqdn, "type": TYPES[kind], "TTL": TTL,
                                "data": f'"{value}"' if kind == "TXT" else value})
        if answers:
            reply["Answer"] = answers
        return reply

    async def route(self, request, writer):
        peer = "%s:%d" % writer.get_extra_info("peername")[:2]
        self.connections[peer] = self.connections.get(peer, 0) + 1
        if request.method != "GET" or request.path != "/dns-query":
            return Reply(404, body=b"not found\n")
        name = request.query.get("name", [""])[0]
        try:
            qtype = int(request.query.get("type", ["1"])[0])
        except ValueError:
            return Reply(400, body=b"bad type\n")
        if not name:
            return Reply(400, body=b"missing name\n")
        body = (json.dumps(self.answer(name, qtype)) + "\n").encode()
        return Reply(200, body=body, headers=[("Content-Type", "application/dns-json")])

    def ctl_state(self, _arg):
        return {"connections": len(self.connections),
                "queriesPerConnection": list(self.connections.values()),
                "queries": [{"name": r["query"], "accept": dict(r["headers"]).get("Accept")}
                            for r in self.requests],
                "records": self.records}

    def ctl_records(self, arg):
        self.records.update({canonical(k): v for k, v in arg.items()})
        return self.records

    def ctl_clear(self, arg):
        super().ctl_clear(arg)
        self.connections.clear()
        return {}

    def control_routes(self):
        return {("GET", "/state"): self.ctl_state, ("POST", "/records"): self.ctl_records}


def build_parser():
    parser = argparse.ArgumentParser(
        description="Fake DNS-over-HTTPS resolver (JSON form) for quelt tests. Serves TLS with "
        "a test CA; prints one JSON line with its ports when ready, then serves forever.")
    fakebase.add_common_args(parser)
    parser.add_argument("--records", default="{}",
                        help='JSON: {"name": {"A": ["127.0.0.1"], "AAAA": [], "CNAME": []}}')
    return parser


def make_doh(args, _ssl_ctx):
    return Doh(json.loads(args.records))


if __name__ == "__main__":
    arguments = build_parser().parse_args()
    if not (arguments.tls or arguments.cert):
        arguments.tls = True
    fakebase.run(fakebase.serve("doh", arguments, make_doh))
