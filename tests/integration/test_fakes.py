"""Self-tests of the fakes: the frame codec's byte vectors, and each fake driven by a raw Python
client that plays quelt's part."""
import concurrent.futures
import http.client
import json
import socket
import ssl

import pytest

from fakes import frames, make_test_ca, start_doh, start_edge, start_service, wait_until

ZERO = bytes(4096)


def frame_bytes(*parts):
    """4096 bytes: the given (offset, bytes) parts over zeros."""
    buf = bytearray(4096)
    for offset, chunk in parts:
        buf[offset:offset + len(chunk)] = chunk
    return bytes(buf)


@pytest.mark.parametrize("frame, expected", [
    (frames.close(1, 2), frame_bytes((0, bytes.fromhex("00010006" "0000000000000001"
                                                        "0000000000000002")))),
    (frames.keepalive(), frame_bytes((0, bytes.fromhex("00010002")))),
    (frames.data(7, 9, b"abc", "10.1.2.3"),
     frame_bytes((0, bytes.fromhex("04020005" "0000000000000007" "0000000000000009"
                                   "00000000" "00000003")),
                 (28, bytes.fromhex("00000000000000000000ffff0a010203")), (52, b"abc"))),
    (frames.conn_error(3, 4), frame_bytes((0, bytes.fromhex("000203e9" "0000000000000003"
                                                            "0000000000000004")))),
], ids=["close", "keepalive", "data-ipv4", "connerror"])
def test_frame_vectors(frame, expected):
    assert frame.encode() == expected
    back = frames.Frame.decode(expected)
    assert (back.option, back.conn_id, back.flow_id, back.data) == (
        frame.option, frame.conn_id, frame.flow_id, frame.data)


def test_frame_limits_and_addresses():
    with pytest.raises(frames.FrameError, match=r"^computed size of frame is too large: 4097/4096$"):
        frames.Frame(frames.DATA, data=bytes(4045)).encode()
    with pytest.raises(frames.FrameError, match="does not match frame size"):
        frames.Frame.decode(bytes(4095))
    lying = frames.Frame(frames.DATA, 1, 2, data_len=4045).encode(checked=False)
    with pytest.raises(frames.FrameError):
        frames.Frame.decode(lying)
    assert [len(f.data) for f in frames.data_frames(1, 2, bytes(10000))] == [4044, 4044, 1912]
    assert [len(f.data) for f in frames.data_frames(1, 2, b"")] == [0]
    v6 = frames.Frame.decode(frames.data(1, 2, b"x", "2001:db8::1").encode())
    assert (v6.ip, v6.client_address) == (6, "2001:db8::1")
    assert frames.Frame.decode(frames.data(1, 2).encode()).client_address == ""


@pytest.mark.parametrize("key, expected", [
    (frames.MGMT_FLOW, 13736638157347203779),
    (frames.SOCKS_FLOW, 16968577901778982570),
    (("tcp", "site.test", 80), 8549901657372109188),
])
def test_flow_ids(key, expected):
    assert frames.flow_id(*key) == expected


class FrameSocket:
    """A data connection as the client holds it after pool/connect."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(10)

    def send(self, frame):
        self.sock.sendall(frame.encode())

    def recv(self, skip_keepalives=True):
        while True:
            buf = b""
            while len(buf) < frames.FRAME_SIZE:
                chunk = self.sock.recv(frames.FRAME_SIZE - len(buf))
                if not chunk:
                    return None
                buf += chunk
            frame = frames.Frame.decode(buf)
            if not (skip_keepalives and frame.option == frames.KEEPALIVE):
                return frame


class RawClient:
    """Plays quelt's side of the server API over TLS, with the session cookie by hand."""

    def __init__(self, edge, ca):
        self.edge = edge
        self.ctx = ssl.create_default_context(cafile=str(ca.cert))
        self.cookie = ""

    def call(self, method, path, value=None):
        conn = http.client.HTTPSConnection("127.0.0.1", self.edge.port, context=self.ctx,
                                           timeout=10)
        headers = {"Accept": "application/json", "Content-Type": "application/json"}
        if self.cookie:
            headers["Cookie"] = self.cookie
        conn.request(method, "/api/v1.0/" + path, json.dumps(value) + "\n", headers)
        resp = conn.getresponse()
        cookie = resp.getheader("Set-Cookie")
        if cookie:
            self.cookie = cookie.split(";", 1)[0]
        body = json.loads(resp.read())
        conn.close()
        return resp.status, body

    def login(self, key="test-key"):
        return self.call("POST", "auth", {"key": key, "version": "v1", "os": "windows",
                                          "arch": "386", "updated": False})

    def pool_connect(self):
        sock = self.ctx.wrap_socket(socket.create_connection(("127.0.0.1", self.edge.port), 10),
                                    server_hostname="127.0.0.1")
        sock.sendall((f"GET /api/v1.0/pool/connect HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      f"Cookie: {self.cookie}\r\n\r\n").encode())
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            chunk = sock.recv(1)
            assert chunk, "connection closed inside the reply head"
            head += chunk
        status = int(head.split(b" ", 2)[1])
        if status != 200:
            sock.close()
            return status, None
        return status, FrameSocket(sock)


@pytest.fixture()
def ca(tmp_path):
    return make_test_ca(tmp_path / "ca")


@pytest.fixture()
def edge(ca):
    with start_edge(ca_dir=ca.folder, pool_size=2) as fake:
        yield fake


def test_login_pool_and_keepalives(edge, ca):
    client = RawClient(edge, ca)
    assert client.login("wrong")[1]["status"] is False
    assert client.pool_connect()[0] == 403  # no session yet
    status, reply = client.login()
    assert (status, reply["status"], reply["poolSize"]) == (200, True, 2)
    assert client.call("GET", "keepalive", None)[1]["status"] is True
    assert edge.control.requests("/api/v1.0/keepalive")[0]["body"] == "null\n"

    first, second = client.pool_connect()[1], client.pool_connect()[1]
    assert first and second and client.pool_connect()[0] == 403
    first.send(frames.keepalive())
    assert first.recv(skip_keepalives=False).option == frames.KEEPALIVE
    conn = edge.control.open_conns()[0]
    assert (conn["keepalivesIn"], conn["keepalivesOut"], conn["violations"]) == (1, 1, [])

    edge.control.drop(conn["id"])
    assert first.recv() is None
    wait_until(lambda: len(edge.control.open_conns()) == 1, what="dropped connection gone")
    assert client.pool_connect()[0] == 200  # the dropped connection's slot is free again

    assert client.call("GET", "logout")[1]["status"] is True
    assert second.recv() is None
    assert client.call("GET", "keepalive")[1]["status"] is False


def test_flows_relayed_both_ways(edge, ca):
    client = RawClient(edge, ca)
    client.login()
    data = client.pool_connect()[1]
    data.send(frames.keepalive())
    reply = client.call("POST", "relay/make", {
        "https": [{"domain": "site.test", "secure": False, "destination": "127.0.0.1",
                   "port": 8080, "defaultDoc": ""}],
        "ports": None, "portmaps": None})[1]
    assert [r["status"] for r in reply["https"]] == [True]
    port = edge.control.listener_port("site.test", 80)

    # Inbound: a public connection becomes a flow opened by a header-only Data frame.
    outside = socket.create_connection(("127.0.0.1", port), 10)
    outside.sendall(b"GET / HTTP/1.1\r\n\r\n")
    ready = data.recv()
    assert (ready.option, ready.flow_id, ready.data, ready.client_address) == (
        frames.DATA, frames.flow_id("tcp", "site.test", 80), b"", "127.0.0.1")
    assert data.recv().data == b"GET / HTTP/1.1\r\n\r\n"
    data.send(frames.data(ready.conn_id, ready.flow_id, b"HTTP/1.1 204 No Content\r\n\r\n"))
    assert outside.recv(100) == b"HTTP/1.1 204 No Content\r\n\r\n"
    data.send(frames.close(ready.conn_id, ready.flow_id))
    answer = data.recv()
    assert (answer.option, answer.conn_id) == (frames.CLOSE, ready.conn_id)
    assert outside.recv(100) == b""

    # A flow the test drives: opened with a chosen client address, bytes both ways.
    flow = edge.control.open_flow(host="x.test", port=443, client_addr="203.0.113.9", data=b"hi")
    opened, payload = data.recv(), data.recv()
    assert (opened.conn_id, opened.client_address, payload.data) == (flow, "203.0.113.9", b"hi")
    data.send(frames.data(flow, opened.flow_id, b"yo"))
    assert edge.control.recv(flow, size=2)["data"] == b"yo"

    # Outbound: a flow the client opens is relayed to the target of its key.
    echo = socket.create_server(("127.0.0.1", 0))
    edge.control.target(*frames.SOCKS_FLOW, f"127.0.0.1:{echo.getsockname()[1]}")
    socks_id = frames.flow_id(*frames.SOCKS_FLOW)
    data.send(frames.data(77, socks_id, b"ping"))
    peer, _ = echo.accept()
    assert peer.recv(10) == b"ping"
    peer.sendall(b"pong")
    back = data.recv()
    assert (back.conn_id, back.flow_id, back.data) == (77, socks_id, b"pong")
    peer.close()
    assert data.recv().option == frames.CLOSE
    assert edge.control.open_conns()[0]["violations"] == []


def test_management_request_over_a_flow(edge, ca):
    client = RawClient(edge, ca)
    client.login()
    data = client.pool_connect()[1]
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        pending = pool.submit(edge.control.mgmt, "GET", "/api/client/v1.0/ping")
        ready = data.recv()
        assert ready.flow_id == frames.flow_id(*frames.MGMT_FLOW)
        request = data.recv().data
        assert request.startswith(b"GET /api/client/v1.0/ping HTTP/1.1\r\n")
        body = b'{"status":true,"message":"","error":""}\n'
        data.send(frames.data(ready.conn_id, ready.flow_id,
                              b"HTTP/1.1 200 OK\r\nContent: application/json\r\nClose: true\r\n"
                              b"Content-Length: %d\r\n\r\n%s" % (len(body), body)))
        reply = pending.result(timeout=20)
    assert (reply["ok"], reply["status"], reply["json"]["status"]) == (True, 200, True)
    assert ["Close", "true"] in reply["headers"]
    assert data.recv().option == frames.CLOSE


def test_doh_answers_and_counts_connections(ca):
    records = {"edge.test": {"A": ["127.0.0.1", "127.0.0.2"]}, "alias.test": {"CNAME": ["x."]}}
    with start_doh(ca_dir=ca.folder, records=records) as doh:
        ctx = ssl.create_default_context(cafile=str(ca.cert))
        conn = http.client.HTTPSConnection("doh.test", doh.port, context=ctx, timeout=10)
        conn.sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", doh.port)),
                                    server_hostname="doh.test")
        answers = []
        for name in ("edge.test", "alias.test", "missing.test"):
            conn.request("GET", f"/dns-query?name={name}&type=1",
                         headers={"Accept": "application/dns-json"})
            answers.append(json.loads(conn.getresponse().read()))
        assert [a["data"] for a in answers[0]["Answer"]] == ["127.0.0.1", "127.0.0.2"]
        assert [a["type"] for a in answers[1]["Answer"]] == [5]
        assert (answers[2]["Status"], "Answer" in answers[2]) == (3, False)
        state = doh.control.state()
        assert (state["connections"], state["queriesPerConnection"]) == (1, [3])


def test_service_session_and_identification(ca):
    account = {"email": "a@b.test", "password": "pw", "apiKey": "api-1", "hostname": "t.test",
               "tunnelID": "ab" * 16}
    with start_service(ca_dir=ca.folder, extra_args=["--account", json.dumps(account)]) as svc:
        ctx = ssl.create_default_context(cafile=str(ca.cert))

        def call(method, path, value=None, cookie=""):
            conn = http.client.HTTPSConnection("127.0.0.1", svc.port, context=ctx, timeout=10)
            conn.request(method, "/api/v1.0/" + path, json.dumps(value) + "\n",
                         {"Cookie": cookie, "Content-Type": "application/json"})
            resp = conn.getresponse()
            return (resp.getheader("Set-Cookie") or "").split(";")[0], json.loads(resp.read())

        assert call("GET", "server")[1]["status"] is False  # needs the session
        cookie, reply = call("POST", "auth", {"key": "api-1"})
        assert reply["status"] and cookie
        assert call("GET", "server", cookie=cookie)[1]["servers"] == []

        token = call("GET", "client/init")[1]["value"]
        assert call("GET", "client/identauth/" + token)[1]["status"] is False
        svc.control.confirm(token)
        reply = call("GET", "client/identauth/" + token)[1]
        assert (reply["status"], reply["apiKey"], reply["hostname"]) == (True, "api-1", "t.test")
        assert call("POST", "client/init/login", {"email": "a@b.test", "password": "no"})[1][
            "error"] == "invalid credentials"
