#!/usr/bin/python3
"""Fake edge/relay server: the server API under /api/v1.0/ with its cookie session, data
connections opened by pool/connect that speak frames, public TCP listeners whose connections
become inbound flows, and a control endpoint (HTTP+JSON on its own loopback port) through which
tests watch what the client sent and steer the server."""
import argparse
import asyncio
import base64
import collections
import os
import secrets
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import fakebase  # noqa: E402
import frames  # noqa: E402
import http11  # noqa: E402
from fakebase import now_rfc3339, refusal  # noqa: E402
from http11 import Reply  # noqa: E402

API = "/api/v1.0"
COOKIE = "hub_session"
RECENT_FRAMES = 200
MAX_VIOLATIONS = 50
DEFAULT_CLIENT_ADDR = "peer"  # the accepted connection's own address


def new_conn_id():
    return secrets.randbelow(2**63 - 1)


def b64(data):
    return base64.b64encode(data).decode()


def payload_of(arg):
    """Bytes from a control request: "data" (text) or "data_b64"."""
    if "data_b64" in arg:
        return base64.b64decode(arg["data_b64"])
    return arg.get("data", "").encode()


def flow_key_of(arg):
    """(protocol, host, port, flow id) from a control request; "flowID" overrides the key's id."""
    protocol = arg.get("protocol", "tcp")
    host = arg.get("host", "")
    port = int(arg.get("port", 0))
    fid = int(arg["flowID"]) if "flowID" in arg else frames.flow_id(protocol, host, port)
    return protocol, host, port, fid


def padding_violations(buf, frame):
    out = []
    end = frames.HEADER_SIZE + len(frame.header) + len(frame.data)
    if any(buf[48:52]):
        out.append("reserved bytes not zero")
    if any(buf[end:]):
        out.append("padding not zero")
    if frame.header:
        out.append("headerLen not zero")
    if frame.protocol or frame.frag or frame.offset:
        out.append("protocol/frag/offset not zero")
    expected = {frames.KEEPALIVE: 1, frames.CLOSE: 1, frames.DATA: 2, frames.CONN_ERROR: 2}
    want = expected.get(frame.option)
    if want is not None and frame.version != want:
        out.append(f"{frames.type_name(frame.option)} frame with version {frame.version}")
    if frame.option == frames.KEEPALIVE and (frame.conn_id or frame.flow_id or frame.ip):
        out.append("KeepAlive frame with ids or address")
    if frame.option == frames.CLOSE and (frame.ip or any(frame.address) or frame.data):
        out.append("Close frame with address or payload")
    if frame.option == frames.CONN_ERROR and frame.data:
        out.append("ConnError frame with payload")
    return out


class Flow:
    """One flow as the server sees it. Its far end is an outside socket (`sink`) or, for flows
    that tests drive through the control endpoint, the stream `inbox`."""

    def __init__(self, dconn, conn_id, fid, key, client_addr, origin):
        self.dconn = dconn
        self.conn_id = conn_id
        self.flow_id = fid
        self.key = key
        self.client_addr = client_addr
        self.origin = origin  # "server" (opened here) or "client"
        self.sink = None
        self.inbox = asyncio.StreamReader(limit=2**31)
        self.client_closed = False
        self.server_closed = False
        self.conn_error = False
        self.bytes_in = 0
        self.bytes_out = 0

    def send(self, payload):
        if self.server_closed or not self.dconn.open:
            return False
        for frame in frames.data_frames(self.conn_id, self.flow_id, payload, self.client_addr):
            self.dconn.send(frame)
        self.bytes_out += len(payload)
        return True

    def ready(self):
        # The opening header-only Data frame carries the client's address, so the client can
        # label the flow before any payload arrives.
        self.dconn.send(frames.data(self.conn_id, self.flow_id, b"", self.client_addr))

    def close(self):
        """Ends the flow from the server side, sending the server's Close once."""
        if not self.server_closed:
            self.server_closed = True
            if self.dconn.open:
                self.dconn.send(frames.close(self.conn_id, self.flow_id))
        self._end_far_side()
        self.dconn.session.forget_if_done(self)

    def _end_far_side(self):
        if self.sink is not None:
            self.sink.close()
            self.sink = None
        self.inbox.feed_eof()

    def on_client_close(self, conn_error=False):
        self.client_closed = True
        self.conn_error = self.conn_error or conn_error
        self.close()

    def describe(self):
        return {
            "connID": self.conn_id,
            "flowID": self.flow_id,
            "key": list(self.key) if self.key else None,
            "clientAddr": self.client_addr,
            "origin": self.origin,
            "dataConn": self.dconn.id,
            "clientClosed": self.client_closed,
            "serverClosed": self.server_closed,
            "connError": self.conn_error,
            "bytesIn": self.bytes_in,
            "bytesOut": self.bytes_out,
        }


class DataConn:
    """One data connection after pool/connect: reads and writes 4096-byte frames."""

    def __init__(self, edge, session, cid, reader, writer):
        self.edge = edge
        self.session = session
        self.id = cid
        self.reader = reader
        self.writer = writer
        peer = writer.get_extra_info("peername")
        self.peer = f"{peer[0]}:{peer[1]}" if peer else ""
        self.opened = now_rfc3339()
        self.open = True
        self.received = collections.Counter()
        self.sent = collections.Counter()
        self.recent = collections.deque(maxlen=RECENT_FRAMES)
        self.bad_frames = []
        self.violations = []
        self.late_data = 0
        self.unknown_closes = 0
        self.data_frames_in = 0  # Data frames from the client that carry payload
        self.payload_in = 0
        self.keepalive_task = None
        self.reading = asyncio.Event()  # cleared while the server stops reading
        self.reading.set()

    def send(self, frame, raw=None):
        if not self.open:
            return
        self.writer.write(raw if raw is not None else frame.encode())
        if frame is not None:
            self.sent[frames.type_name(frame.option)] += 1
            self.recent.append({"dir": "out", **frame.summary()})

    def drop(self):
        if self.open:
            self.open = False
            self.writer.close()

    async def run(self):
        try:
            while self.open:
                await self.reading.wait()
                try:
                    buf = await self.reader.readexactly(frames.FRAME_SIZE)
                except (asyncio.IncompleteReadError, OSError):
                    break
                try:
                    frame = frames.Frame.decode(buf)
                except frames.FrameError as exc:
                    self.bad_frames.append({"error": str(exc), "head": buf[:52].hex()})
                    continue
                for text in padding_violations(buf, frame):
                    self.violate(f"{text}: {frame.summary()}")
                self.received[frames.type_name(frame.option)] += 1
                if frame.option == frames.DATA and frame.data:
                    self.data_frames_in += 1
                    self.payload_in += len(frame.data)
                self.recent.append({"dir": "in", **frame.summary()})
                await self.dispatch(frame)
        finally:
            self.open = False
            self.writer.close()
            if self.keepalive_task:
                self.keepalive_task.cancel()
            self.session.on_conn_lost(self)

    def violate(self, text):
        if len(self.violations) < MAX_VIOLATIONS:
            self.violations.append(text)

    async def dispatch(self, frame):
        options = self.edge.options
        if self.keepalive_task is None and options["frame_keepalives"]:
            # Nothing is sent before the client's first frame: the client reads the pool/connect
            # reply's head and relies on no frame bytes trailing it in the same read.
            self.keepalive_task = asyncio.ensure_future(self.keepalive_loop())
        if frame.option == frames.KEEPALIVE:
            if options["frame_keepalives"]:
                self.send(frames.keepalive())
            return
        flow = self.session.flows.get(frame.conn_id)
        if flow is not None and frame.flow_id != flow.flow_id:
            self.violate(f"frame with flow id {frame.flow_id} on flow {flow.flow_id}")
        if frame.option == frames.DATA:
            if flow is None:
                await self.session.open_client_flow(self, frame)
                return
            if flow.server_closed:
                self.late_data += 1
                return
            flow.bytes_in += len(frame.data)
            if not frame.data:
                return
            if flow.sink is not None:
                flow.sink.write(frame.data)
                try:
                    await flow.sink.drain()
                except OSError:
                    flow.close()
            else:
                flow.inbox.feed_data(frame.data)
        elif frame.option in (frames.CLOSE, frames.CONN_ERROR):
            if flow is None:
                self.unknown_closes += 1
                return
            flow.on_client_close(conn_error=frame.option == frames.CONN_ERROR)

    async def keepalive_loop(self):
        while self.open:
            await asyncio.sleep(max(0.05, float(self.edge.options["ka_interval"])))
            if self.edge.options["frame_keepalives"]:
                self.send(frames.keepalive())

    def describe(self):
        return {
            "id": self.id,
            "session": self.session.id,
            "open": self.open,
            "peer": self.peer,
            "opened": self.opened,
            "received": dict(self.received),
            "sent": dict(self.sent),
            "keepalivesIn": self.received["KeepAlive"],
            "keepalivesOut": self.sent["KeepAlive"],
            "badFrames": self.bad_frames,
            "violations": self.violations,
            "lateData": self.late_data,
            "unknownCloses": self.unknown_closes,
            "dataFramesIn": self.data_frames_in,
            "payloadIn": self.payload_in,
            "paused": not self.reading.is_set(),
            "frames": list(self.recent),
        }


class Session:
    """A logged-in client: its data connections (the pool), flows and registered rules."""

    def __init__(self, edge, sid, key, auth, peer):
        self.edge = edge
        self.id = sid
        self.cookie = secrets.token_hex(16)
        self.key = key
        self.auth = auth
        self.peer = peer
        self.pool_size = edge.options["pool_size"]
        self.started = time.time()
        self.established = now_rfc3339()
        self.ended = None  # "logout", "replaced", "control"
        self.conns = []
        self.flows = {}
        self.rules = {"https": [], "ports": [], "portmaps": []}
        self.registered = {}  # flow id -> key
        self.tunnel = {}
        self.rr = 0

    @property
    def active(self):
        return self.ended is None

    def open_conns(self):
        return [c for c in self.conns if c.open]

    def take(self):
        conns = self.open_conns()
        if not conns:
            return None
        self.rr = self.rr % len(conns)
        conn = conns[self.rr]
        self.rr += 1
        return conn

    def end(self, why):
        if self.ended is None:
            self.ended = why
        for conn in self.conns:
            conn.drop()

    def on_conn_lost(self, conn):
        for flow in [f for f in self.flows.values() if f.dconn is conn]:
            flow.server_closed = True
            flow._end_far_side()
            self.flows.pop(flow.conn_id, None)

    def forget_if_done(self, flow):
        if flow.server_closed and (flow.client_closed or not flow.dconn.open):
            self.flows.pop(flow.conn_id, None)

    def open_flow(self, key, fid, client_addr, ready=True):
        conn = self.take()
        if conn is None:
            return None
        flow = Flow(conn, new_conn_id(), fid, key, client_addr, "server")
        self.flows[flow.conn_id] = flow
        self.edge.flow_log.append(flow)
        if ready:
            flow.ready()
        return flow

    async def open_client_flow(self, conn, frame):
        """A Data frame with a new connection id from the client: an outbound flow."""
        flow = Flow(conn, frame.conn_id, frame.flow_id, None, frame.client_address, "client")
        self.flows[flow.conn_id] = flow
        self.edge.flow_log.append(flow)
        flow.bytes_in += len(frame.data)
        target = self.edge.targets.get(frame.flow_id)
        if target is None:
            flow.close()
            return
        host, port = target.rsplit(":", 1)
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection(host.strip("[]"), int(port)), 10)
        except (OSError, asyncio.TimeoutError):
            conn.send(frames.conn_error(flow.conn_id, flow.flow_id))
            flow.close()
            return
        flow.sink = writer
        if frame.data:
            writer.write(frame.data)
        asyncio.ensure_future(pump_to_flow(reader, flow))

    def describe(self):
        return {
            "id": self.id,
            "key": self.key,
            "active": self.active,
            "ended": self.ended,
            "peer": self.peer,
            "poolSize": self.pool_size,
            "established": self.established,
            "auth": self.auth,
            "tunnel": self.tunnel,
            "conns": [c.id for c in self.conns],
            "openConns": [c.id for c in self.open_conns()],
            "rules": self.rules,
            "registered": [{"flowID": fid, "key": list(key)} for fid, key in self.registered.items()],
        }


async def pump_to_flow(reader, flow):
    """Outside socket -> Data frames; its end closes the flow."""
    try:
        while not flow.server_closed:
            chunk = await reader.read(frames.MAX_PAYLOAD)
            if not chunk:
                break
            if not flow.send(chunk):
                break
            await flow.dconn.writer.drain()
    except OSError:
        pass
    finally:
        flow.close()


class Listener:
    """A public TCP port: each accepted connection becomes an inbound flow of one flow key."""

    def __init__(self, edge, key, client_addr, auto):
        self.edge = edge
        self.key = key
        self.flow_id = frames.flow_id(*key)
        self.client_addr = client_addr
        self.auto = auto
        self.server = None
        self.port = 0
        self.accepted = 0

    async def start(self):
        self.server = await asyncio.start_server(self.on_accept, self.edge.host, 0)
        self.port = self.server.sockets[0].getsockname()[1]

    async def on_accept(self, reader, writer):
        self.accepted += 1
        session = self.edge.current_session()
        addr = self.client_addr
        if addr == DEFAULT_CLIENT_ADDR:
            addr = writer.get_extra_info("peername")[0]
        flow = session.open_flow(self.key, self.flow_id, addr) if session else None
        if flow is None:
            writer.close()
            return
        flow.sink = writer
        await pump_to_flow(reader, flow)

    def describe(self):
        protocol, host, port = self.key
        return {"protocol": protocol, "host": host, "srcPort": port, "flowID": self.flow_id,
                "port": self.port, "clientAddr": self.client_addr, "auto": self.auto,
                "accepted": self.accepted}


def sni_of(hello):
    """The server name of a TLS ClientHello record, or ""."""
    try:
        p = 5 + 4 + 2 + 32
        p += 1 + hello[p]
        p += 2 + int.from_bytes(hello[p:p + 2], "big")
        p += 1 + hello[p]
        end = p + 2 + int.from_bytes(hello[p:p + 2], "big")
        p += 2
        while p + 4 <= end:
            kind = int.from_bytes(hello[p:p + 2], "big")
            size = int.from_bytes(hello[p + 2:p + 4], "big")
            if kind == 0:
                n = int.from_bytes(hello[p + 7:p + 9], "big")
                return hello[p + 9:p + 9 + n].decode("ascii", "replace")
            p += 4 + size
    except (IndexError, ValueError):
        pass
    return ""


class VirtualHost:
    """A shared public port for every domain, as the edge's web front: a plain-HTTP request
    goes to the flow of its Host on port 80, a TLS connection to the flow of its SNI on 443."""

    def __init__(self, edge, kind, port):
        self.edge = edge
        self.kind = kind
        self.port = port
        self.server = None
        self.accepted = []

    async def start(self):
        self.server = await asyncio.start_server(self.on_accept, self.edge.host, self.port)
        self.port = self.server.sockets[0].getsockname()[1]

    async def first_bytes(self, reader):
        if self.kind == "http":
            head = await reader.readuntil(b"\r\n\r\n")
            host = ""
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"host":
                    host = value.strip().decode("ascii", "replace").rsplit(":", 1)[0]
            return head, host.lower(), 80
        start = await reader.readexactly(5)
        rest = await reader.readexactly(int.from_bytes(start[3:5], "big"))
        hello = start + rest
        return hello, sni_of(hello).lower(), 443

    async def on_accept(self, reader, writer):
        try:
            data, host, port = await asyncio.wait_for(self.first_bytes(reader), 10)
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError,
                OSError):
            writer.close()
            return
        self.accepted.append(host)
        session = self.edge.current_session()
        key = ("tcp", host, port)
        addr = writer.get_extra_info("peername")[0]
        flow = session.open_flow(key, frames.flow_id(*key), addr) if session else None
        if flow is None:
            writer.close()
            return
        flow.sink = writer
        flow.send(data)
        await pump_to_flow(reader, flow)

    def describe(self):
        return {"kind": self.kind, "port": self.port, "accepted": self.accepted}


class Edge(fakebase.FakeServer):
    def __init__(self, options, host):
        super().__init__()
        self.options = options
        self.host = host
        self.keys = set(options.pop("keys"))
        self.tokens = set(options.pop("tokens"))
        self.sessions = []
        self.conns = []
        self.listeners = {}
        self.vhosts = {}
        self.targets = {}
        self.flow_log = []
        self.allocated = set()
        self.next_port = options.pop("first_port")

    # ---- sessions -------------------------------------------------------------------------

    def current_session(self):
        for session in reversed(self.sessions):
            if session.active:
                return session
        return None

    def session_of(self, request):
        cookie = request.cookies().get(COOKIE)
        for session in self.sessions:
            if session.cookie == cookie and session.active:
                return session
        return None

    # ---- server API -----------------------------------------------------------------------

    async def route(self, request, writer):
        path = request.path
        if not path.startswith(API + "/"):
            return refusal(404, "not found")
        name = path[len(API) + 1:]
        open_routes = {
            ("POST", "auth"): self.api_auth,
            ("POST", "register"): self.api_register,
            ("POST", "key/delete"): self.api_key_delete,
            ("GET", "info"): self.api_info,
        }
        session_routes = {
            ("GET", "logout"): self.api_logout,
            ("GET", "keepalive"): self.api_keepalive,
            ("POST", "tunnel/edit"): self.api_tunnel_edit,
            ("POST", "relay/make"): self.api_relay_make,
            ("POST", "relay/drop"): self.api_relay_drop,
            ("GET", "port/allocate"): self.api_port_allocate,
            ("POST", "port/release"): self.api_port_release,
            ("GET", "releases/clients"): self.api_releases,
        }
        if name == "pool/connect":
            return self.api_pool_connect(request)
        func, context = self.dispatch_table(request, name, open_routes, session_routes,
                                            self.session_of(request))
        if context is None:
            return func
        if context is request:
            peer = writer.get_extra_info("peername")
            context = peer[0] if peer else ""
        return await self.call_json(func, request, context)

    def api_auth(self, body, peer):
        refused = self.options["refuse_login"]
        key = body.get("key", "")
        if refused is None and key not in self.keys:
            refused = "invalid authentication key"
        if refused is not None:
            return {"status": False, "message": refused, "poolSize": 0, "bandwidth": False,
                    "previous": None}
        previous = None
        for old in self.sessions:
            if old.active and old.key == key:
                old.end("replaced")
                previous = {
                    "host": old.peer,
                    "established": old.established,
                    "uptime": int((time.time() - old.started) * 1e9),
                    "client": {"Version": old.auth.get("version", ""),
                               "OS": old.auth.get("os", ""), "Arch": old.auth.get("arch", "")},
                }
        session = Session(self, len(self.sessions) + 1, key, body, peer)
        self.sessions.append(session)
        cookie = f"{COOKIE}={session.cookie}; Path=/; HttpOnly"
        return Reply(200, {"status": True, "message": "", "poolSize": session.pool_size,
                           "bandwidth": self.options["bandwidth"], "previous": previous},
                     headers=[("Set-Cookie", cookie)])

    def api_register(self, body, _peer):
        if body.get("token", "") not in self.tokens:
            return {"status": False, "message": "invalid registration token", "key": "",
                    "hostname": ""}
        key = self.options["register_key"] or secrets.token_hex(16)
        self.keys.add(key)
        hostname = body.get("hostname") or f"{body.get('name') or 'tunnel'}.relay.test"
        return {"status": True, "message": "", "key": key, "hostname": hostname}

    def api_key_delete(self, body, _peer):
        key = body.get("key", "")
        if key not in self.keys:
            return {"status": False, "message": "", "error": "key not found"}
        self.keys.discard(key)
        for session in self.sessions:
            if session.key == key:
                session.end("key deleted")
        return {"status": True, "message": "key deleted", "error": ""}

    def api_info(self, _body, _peer):
        return {"status": True, "error": "", "version": "fake-edge"}

    def api_logout(self, _body, session):
        session.end("logout")
        return {"status": True, "message": "logged out", "error": ""}

    def api_keepalive(self, _body, _session):
        mode = self.options["keepalive_api"]
        if mode == "hang":
            return Reply(hang=True)
        if mode == "fail":
            return {"status": False, "message": "", "error": "session expired"}
        return {"status": True, "message": "", "error": ""}

    def api_tunnel_edit(self, body, session):
        session.tunnel = {"Name": body.get("Name", ""), "hostname": body.get("hostname", "")}
        return {"status": True, "message": "tunnel updated", "error": ""}

    @staticmethod
    def http_flows(rule):
        domain = rule.get("domain", "")
        keys = [("tcp", domain, 80)]
        if rule.get("secure") or rule.get("useLetsEnc") or (rule.get("tls") or 0) > 0:
            keys.append(("tcp", domain, 443))
        return keys

    async def api_relay_make(self, body, session):
        refuse_domains = self.options["refuse_domains"]
        refuse_ports = self.options["refuse_ports"]
        reply = {"status": True, "message": "", "error": "", "https": [], "ports": [],
                 "portmaps": []}
        new_keys = []
        for rule in body.get("https") or []:
            refused = refuse_domains.get(rule.get("domain", ""))
            entry = {"http": rule, "status": refused is None, "domainUnverified": False,
                     "planLimitation": False, "message": ""}
            if refused is not None:
                entry.update(refused)
            else:
                session.rules["https"] = [r for r in session.rules["https"]
                                          if r.get("domain") != rule.get("domain")] + [rule]
                new_keys += self.http_flows(rule)
            reply["https"].append(entry)
        for rule in body.get("ports") or []:
            port = rule.get("port", 0)
            refused = refuse_ports.get(str(port))
            reply["ports"].append({"port": port, "status": refused is None,
                                   "message": refused or ""})
            if refused is None:
                session.rules["ports"] = [r for r in session.rules["ports"]
                                          if r.get("port") != port] + [rule]
                if port:
                    new_keys.append(("tcp", "", port))
        for pmap in body.get("portmaps") or []:
            session.rules["portmaps"].append(pmap)
            reply["portmaps"].append({"port": pmap.get("port", 0), "status": True,
                                      "warning": False, "message": ""})
        for key in new_keys:
            session.registered[frames.flow_id(*key)] = key
            if self.options["auto_listen"] and key not in self.listeners:
                await self.add_listener(key, DEFAULT_CLIENT_ADDR, auto=True)
        return reply

    def api_relay_drop(self, body, session):
        reply = {"status": True, "message": "", "error": "", "https": [], "ports": [],
                 "portmaps": []}
        for rule in body.get("https") or []:
            domain = rule.get("domain", "")
            session.rules["https"] = [r for r in session.rules["https"]
                                      if r.get("domain") != domain]
            for key in (("tcp", domain, 80), ("tcp", domain, 443)):
                session.registered.pop(frames.flow_id(*key), None)
            reply["https"].append({"http": rule, "status": True, "domainUnverified": False,
                                   "planLimitation": False, "message": ""})
        for rule in body.get("ports") or []:
            port = rule.get("port", 0)
            session.rules["ports"] = [r for r in session.rules["ports"] if r.get("port") != port]
            session.registered.pop(frames.flow_id("tcp", "", port), None)
            reply["ports"].append({"port": port, "status": True, "message": ""})
        for pmap in body.get("portmaps") or []:
            session.rules["portmaps"] = [m for m in session.rules["portmaps"]
                                         if m.get("port") != pmap.get("port")]
            reply["portmaps"].append({"port": pmap.get("port", 0), "status": True,
                                      "warning": False, "message": ""})
        return reply

    def api_port_allocate(self, _body, _session):
        port = self.next_port
        self.next_port += 1
        self.allocated.add(port)
        return {"port": port, "status": True, "error": "", "message": ""}

    def api_port_release(self, body, _session):
        port = body.get("port", 0)
        if port not in self.allocated:
            return {"port": port, "status": False, "error": "port not allocated",
                    "message": "port not allocated"}
        self.allocated.discard(port)
        return {"port": port, "status": True, "error": "", "message": "port released"}

    def api_releases(self, _body, _session):
        return {"status": True, "message": "", "error": "", "releases": self.options["releases"]}

    def api_pool_connect(self, request):
        session = self.session_of(request)
        if request.method != "GET":
            return Reply(405, body=b"method not allowed\n")
        if session is None:
            return Reply(403, body=b"no session\n")
        if self.options["refuse_pool"] or len(session.open_conns()) >= session.pool_size:
            return Reply(403, body=b"pool is full\n")

        async def hijack(reader, writer):
            conn = DataConn(self, session, len(self.conns) + 1, reader, writer)
            self.conns.append(conn)
            session.conns.append(conn)
            writer.write(http11.format_response(200))
            await writer.drain()
            await conn.run()

        return Reply(hijack=hijack)

    # ---- control endpoint -----------------------------------------------------------------

    async def add_listener(self, key, client_addr, auto=False):
        listener = Listener(self, key, client_addr, auto)
        await listener.start()
        old = self.listeners.pop(key, None)
        if old is not None:
            old.server.close()
        self.listeners[key] = listener
        return listener

    def need_session(self):
        session = self.current_session()
        if session is None:
            raise LookupError("no active session")
        return session

    def find_conn(self, arg):
        if arg.get("conn") is None:
            conns = self.need_session().open_conns()
            if not conns:
                raise LookupError("no open data connection")
            return conns[0]
        for conn in self.conns:
            if conn.id == int(arg["conn"]):
                return conn
        raise LookupError(f"no data connection {arg['conn']}")

    def find_flow(self, arg):
        conn_id = int(arg["id"])
        for flow in reversed(self.flow_log):
            if flow.conn_id == conn_id:
                return flow
        raise LookupError(f"no flow {conn_id}")

    def ctl_state(self, _arg):
        session = self.current_session()
        return {
            "current": session.id if session else None,
            "sessions": [s.describe() for s in self.sessions],
            "conns": [c.describe() for c in self.conns],
            "flows": [f.describe() for f in self.flow_log[-500:]],
            "listeners": [listener.describe() for listener in self.listeners.values()],
            "vhosts": {kind: v.describe() for kind, v in self.vhosts.items()},
            "allocatedPorts": sorted(self.allocated),
            "keys": sorted(self.keys),
            "options": self.options,
            "requestCount": len(self.requests),
        }

    def ctl_clear(self, arg):
        super().ctl_clear(arg)
        for conn in self.conns:
            conn.received.clear()
            conn.sent.clear()
            conn.recent.clear()
        return {}

    def ctl_config(self, arg):
        for name, value in arg.items():
            if name == "keys":
                self.keys.update(value)
            elif name == "tokens":
                self.tokens.update(value)
            elif name in self.options:
                self.options[name] = value
            else:
                raise KeyError(f"unknown option {name}")
        return self.options

    async def ctl_listen(self, arg):
        protocol, host, port, _ = flow_key_of(arg)
        listener = await self.add_listener((protocol, host, port),
                                           arg.get("client_addr", DEFAULT_CLIENT_ADDR))
        return listener.describe()

    async def ctl_vhost(self, arg):
        """Opens (or with `off` closes) the shared HTTP or TLS port of every domain."""
        kind = arg["kind"]
        old = self.vhosts.pop(kind, None)
        if old is not None:
            old.server.close()
            await old.server.wait_closed()
        if arg.get("off"):
            return {"kind": kind, "off": True}
        vhost = VirtualHost(self, kind, int(arg.get("port", 0)))
        await vhost.start()
        self.vhosts[kind] = vhost
        return vhost.describe()

    def ctl_target(self, arg):
        _, _, _, fid = flow_key_of(arg)
        self.targets[fid] = arg["target"]
        return {"flowID": fid}

    def ctl_drop(self, arg):
        conns = [self.find_conn(arg)] if arg.get("conn") is not None else self.conns
        dropped = [c.id for c in conns if c.open]
        for conn in conns:
            conn.drop()
        return {"dropped": dropped}

    def ctl_end_session(self, _arg):
        session = self.need_session()
        session.end("control")
        return {"session": session.id}

    async def ctl_inject(self, arg):
        """Raw bytes or a frame; a frame `count` times (with `distinct`, connID + i each), and
        with `wait` false without waiting for the client to take them."""
        conn = self.find_conn(arg)
        if "raw_hex" in arg or "raw_b64" in arg:
            raw = bytes.fromhex(arg["raw_hex"]) if "raw_hex" in arg else base64.b64decode(
                arg["raw_b64"])
            conn.send(None, raw=raw)
        else:
            spec = arg["frame"]
            ip, address = frames.encode_address(spec.get("client_addr", ""))
            frame = frames.Frame(
                option=int(spec["type"]), conn_id=int(spec.get("connID", 0)),
                flow_id=int(spec.get("flowID", 0)), data=payload_of(spec),
                ip=int(spec.get("ip", ip)), address=address,
                version=int(spec.get("version", frames.VER2)),
                header_len=spec.get("headerLen"), data_len=spec.get("dataLen"))
            first_id = frame.conn_id
            for i in range(int(arg.get("count", 1))):
                if arg.get("distinct"):
                    frame.conn_id = first_id + i
                conn.send(frame, raw=frame.encode(checked=False))
        if arg.get("wait", True):
            try:
                await conn.writer.drain()
            except ConnectionError:  # the client may close the connection over what it read
                return {"conn": conn.id, "closed": True}
        return {"conn": conn.id}

    def ctl_pause(self, arg):
        """Stops (or, with "paused" false, resumes) reading a data connection."""
        conn = self.find_conn(arg)
        if arg.get("paused", True):
            conn.reading.clear()
        else:
            conn.reading.set()
        return {"conn": conn.id, "paused": not conn.reading.is_set()}

    async def ctl_flow_open(self, arg):
        protocol, host, port, fid = flow_key_of(arg)
        session = self.need_session()
        flow = session.open_flow((protocol, host, port), fid, arg.get("client_addr", ""),
                                 ready=arg.get("ready", True))
        if flow is None:
            raise LookupError("no open data connection")
        data = payload_of(arg)
        if data:
            flow.send(data)
        await flow.dconn.writer.drain()
        return {"id": flow.conn_id, "flowID": fid, "conn": flow.dconn.id}

    async def ctl_flow_send(self, arg):
        flow = self.find_flow(arg)
        if not flow.send(payload_of(arg)):
            raise LookupError("flow is closed")
        await flow.dconn.writer.drain()
        return {}

    async def ctl_flow_recv(self, arg):
        flow = self.find_flow(arg)
        want = int(arg.get("size", 1))
        deadline = time.monotonic() + float(arg.get("timeout", 5))
        got = bytearray()
        while len(got) < want:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            try:
                chunk = await asyncio.wait_for(flow.inbox.read(want - len(got)), left)
            except asyncio.TimeoutError:
                break
            if not chunk:
                break
            got += chunk
        return {"data_b64": b64(bytes(got)), "text": got.decode("utf-8", "replace"),
                "closed": flow.client_closed, "eof": flow.inbox.at_eof(), **flow.describe()}

    async def ctl_flow_burst(self, arg):
        """Many HTTP requests, each on a flow of its own: "flows" lists [client address, index
        into "payloads"]; at most "concurrency" are open at once. Each flow sends its payload
        and waits up to "timeout" seconds for the head of the answer, then closes. Returns the
        statuses (null for a flow not answered in time) and, with "heads", the answer heads."""
        protocol, host, port, fid = flow_key_of(arg)
        session = self.need_session()
        payloads = [base64.b64decode(p) for p in arg["payloads"]]
        timeout = float(arg.get("timeout", 5))
        gate = asyncio.Semaphore(int(arg.get("concurrency", 100)))

        async def one(addr, index):
            async with gate:
                flow = session.open_flow((protocol, host, port), fid, addr)
                if flow is None:
                    return None, None
                try:
                    flow.send(payloads[index])
                    await flow.dconn.writer.drain()
                    head = await asyncio.wait_for(flow.inbox.readuntil(b"\r\n\r\n"), timeout)
                    return int(head.split(b" ", 2)[1]), head.decode("latin-1")
                except (asyncio.TimeoutError, asyncio.IncompleteReadError,
                        asyncio.LimitOverrunError, ConnectionError, IndexError, ValueError):
                    return None, None
                finally:
                    flow.close()
                    flow.inbox = asyncio.StreamReader()  # the rest of the answer is not kept

        results = await asyncio.gather(*(one(addr, index) for addr, index in arg["flows"]))
        reply = {"statuses": [status for status, _ in results]}
        if arg.get("heads"):
            reply["heads"] = [head for _, head in results]
        return reply

    def ctl_flow_close(self, arg):
        flow = self.find_flow(arg)
        flow.close()
        return flow.describe()

    async def ctl_mgmt(self, arg):
        """One HTTP request to the client's management API over a flow of its own."""
        protocol, host, port, fid = flow_key_of({**dict(zip(("protocol", "host", "port"),
                                                            frames.MGMT_FLOW)), **arg})
        session = self.need_session()
        flow = session.open_flow((protocol, host, port), fid, arg.get("client_addr", ""))
        if flow is None:
            raise LookupError("no open data connection")
        method = arg.get("method", "GET")
        headers = [("Host", arg.get("host_header", "localhost"))]
        if "json" in arg:
            body = http11.json_body(arg["json"])
            headers.append(("Content-Type", "application/json"))
        else:
            body = arg.get("body", "").encode()
        headers += [tuple(h) for h in arg.get("headers", [])]
        flow.send(http11.format_request(method, arg.get("path", "/"), headers, body))
        try:
            response = await asyncio.wait_for(
                http11.read_response(flow.inbox, method=method), float(arg.get("timeout", 10)))
            result = {"ok": True, **response.record()}
        except (asyncio.TimeoutError, http11.HttpError, asyncio.IncompleteReadError,
                ValueError) as exc:
            result = {"ok": False, "error": f"{type(exc).__name__}: {exc}"}
        result["clientClosed"] = flow.client_closed
        flow.close()
        return result

    def control_routes(self):
        return {
            ("GET", "/state"): self.ctl_state,
            ("POST", "/config"): self.ctl_config,
            ("POST", "/listen"): self.ctl_listen,
            ("POST", "/target"): self.ctl_target,
            ("POST", "/vhost"): self.ctl_vhost,
            ("POST", "/drop"): self.ctl_drop,
            ("POST", "/end-session"): self.ctl_end_session,
            ("POST", "/inject"): self.ctl_inject,
            ("POST", "/pause"): self.ctl_pause,
            ("POST", "/flow/open"): self.ctl_flow_open,
            ("POST", "/flow/send"): self.ctl_flow_send,
            ("POST", "/flow/recv"): self.ctl_flow_recv,
            ("POST", "/flow/close"): self.ctl_flow_close,
            ("POST", "/flow/burst"): self.ctl_flow_burst,
            ("POST", "/mgmt"): self.ctl_mgmt,
        }


def parse_target(text):
    """"proto:host:port=addr:port" -> (flow id, target)."""
    key, target = text.split("=", 1)
    protocol, rest = key.split(":", 1)
    host, port = rest.rsplit(":", 1)
    return frames.flow_id(protocol, host, int(port)), target


def build_parser():
    parser = argparse.ArgumentParser(
        description="Fake edge/relay server for quelt tests and local demonstrations. Serves "
        "the server API and data connections on --port and a control endpoint on "
        "--control-port; prints one JSON line with the ports when ready, then serves forever.")
    fakebase.add_common_args(parser)
    parser.add_argument("--server-key", action="append", default=[],
                        help="accepted server key (repeatable; default: demo-key)")
    parser.add_argument("--token", action="append", default=[],
                        help="accepted registration token (repeatable)")
    parser.add_argument("--register-key", default="",
                        help="server key handed out by register (default: random)")
    parser.add_argument("--pool-size", type=int, default=2, help="data connections granted")
    parser.add_argument("--keepalive-interval", type=float, default=30.0,
                        help="seconds between the server's keep-alive frames")
    parser.add_argument("--first-port", type=int, default=20000,
                        help="first public port handed out by port/allocate")
    parser.add_argument("--target", action="append", default=[],
                        help="relay client-opened flows of a key to a TCP address, "
                        "e.g. tcp:talvik-internal-socks-server:-9001=127.0.0.1:1080")
    parser.add_argument("--no-auto-listen", action="store_true",
                        help="do not open public listeners for registered rules")
    return parser


def options_from_args(args):
    return {
        "keys": args.server_key or ["demo-key"],
        "tokens": args.token,
        "register_key": args.register_key,
        "pool_size": args.pool_size,
        "ka_interval": args.keepalive_interval,
        "first_port": args.first_port,
        "frame_keepalives": True,
        "keepalive_api": "ok",
        "refuse_login": None,
        "refuse_pool": False,
        "refuse_domains": {},
        "refuse_ports": {},
        "bandwidth": False,
        "releases": [],
        "auto_listen": not args.no_auto_listen,
    }


def make_edge(args, _ssl_ctx):
    edge = Edge(options_from_args(args), args.host)
    for text in args.target:
        fid, target = parse_target(text)
        edge.targets[fid] = target
    return edge


if __name__ == "__main__":
    fakebase.run(fakebase.serve("edge", build_parser().parse_args(), make_edge))
