"""The inspector of `inspect` under hostile input: an event-feed page that never reads, huge
captured bodies, and bodies and paths that are not valid UTF-8."""
import base64
import hashlib
import html
import http.client
import json
import os
import re
import socket
import struct
import threading
from concurrent.futures import ThreadPoolExecutor
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from test_quick import HOST, TOKENS, edge, get, inspector_url, quick, site_port  # noqa: F401
from test_start import ca  # noqa: F401


class Feed:
    """A WebSocket client of the inspector's "/events" route."""

    def __init__(self, port, rcvbuf=None, token=True):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        origin = f"127.0.0.1:{port}"
        # As the page opens it: a WebSocket carries no header of the page's own.
        query = f"?token={TOKENS[port]}" if token else ""
        self.sock.sendall((f"GET /events{query} HTTP/1.1\r\nHost: {origin}\r\n"
                           f"Origin: http://{origin}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
                          .encode())
        self.buf = bytearray()
        self.head = self._until(b"\r\n\r\n")
        assert self.head.startswith(b"HTTP/1.1 101 ") or not token, self.head

    def _fill(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise EOFError
        self.buf.extend(data)

    def _until(self, marker):
        while marker not in self.buf:
            self._fill()
        head, rest = self.buf.split(marker, 1)
        self.buf = bytearray(rest)
        return bytes(head)

    def _take(self, n):
        while len(self.buf) < n:
            self._fill()
        data = bytes(self.buf[:n])
        del self.buf[:n]
        return data

    def message(self):
        """The next text message as bytes; EOFError once the server has closed."""
        payload = bytearray()
        while True:
            b0, b1 = self._take(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._take(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._take(8))[0]
            assert not b1 & 0x80, "server frames are never masked"
            data = self._take(n)
            if b0 & 0x0F == 8:
                raise EOFError
            payload += data
            if b0 & 0x80:
                return bytes(payload)

    def event(self):
        raw = self.message()
        assert raw.endswith(b"\n")
        # Captured text reaches the page escaped: no markup character stands in the JSON text.
        assert not re.search(rb"[<>&]", raw), raw[:200]
        return json.loads(raw.decode("utf-8"))

    def close(self):
        self.sock.close()


def upstream_server(files):
    """An upstream serving `files` (path -> (content type, bytes)) and echoing the SHA-256 of
    a POST body; unknown paths get a small 404."""
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, ctype, body):
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path in files:
                self.reply(200, *files[self.path])
            else:
                self.reply(404, "text/plain", b"no such file\n")

        def do_POST(self):
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                body = b""
                while True:
                    size = int(self.rfile.readline().strip(), 16)
                    body += self.rfile.read(size)
                    self.rfile.readline()
                    if size == 0:
                        break
            else:
                body = self.rfile.read(int(self.headers["Content-Length"]))
            self.reply(200, "text/plain", hashlib.sha256(body).hexdigest().encode())

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


@pytest.fixture
def files_upstream():
    # Every byte value, so the text body holds NUL, markup and sequences that are no UTF-8.
    text = bytes(range(256)) * (2 << 12)  # 2 MiB
    binary = os.urandom(2 << 20)
    files = {"/huge.txt": ("text/plain", text), "/huge.bin": ("application/octet-stream", binary)}
    server = upstream_server(files)
    yield server.server_address[1], files
    server.shutdown()
    server.server_close()


def tunnel(port, method, path, body=None, headers=None, chunked=False):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, path, body=body, headers={"Host": HOST, **(headers or {})},
                     encode_chunked=chunked)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))


def test_a_page_that_never_reads_holds_up_neither_traffic_nor_other_pages(edge, quick):  # noqa: F811
    server = upstream_server({})
    try:
        run = quick(edge, "inspect", str(server.server_address[1]), "--redirect=false")
        port = inspector_url(run)
        site = site_port(edge)
        # A tiny receive window: the page's side fills after a few events.
        stalled = Feed(port, rcvbuf=4096)
        reader = Feed(port)
        assert reader.event() == {"type": "init", "requests": None, "responses": None}

        # Paths of markup make big events (each "<" is six bytes of JSON), so a page that never
        # reads would hold a lot of them.
        count = 80
        paths = [f"/{i}-" + "<" * 50000 for i in range(count)]
        # The other page reads as the events come.
        with ThreadPoolExecutor(9) as pool:
            updates = pool.submit(lambda: [reader.event() for _ in range(count)])
            statuses = list(pool.map(lambda p: tunnel(site, "GET", p)[0], paths))
            assert statuses == [404] * count
            events = updates.result(timeout=10)
        assert {e["type"] for e in events} == {"update"}
        assert sorted(e["requests"][0]["path"] for e in events if len(e["requests"]) == 1) == \
            sorted(paths)

        # The stalled page was let go before it held them all: what reached it ends short.
        got = 0
        stalled.sock.settimeout(3)
        with pytest.raises(EOFError):
            while True:
                stalled.message()
                got += 1
        assert got < count
        # A page that opens the feed now is served as usual.
        late = Feed(port)
        assert len(late.event()["requests"]) == count
        stalled.close()
        reader.close()
        late.close()
    finally:
        server.shutdown()
        server.server_close()


def test_huge_and_non_utf8_bodies_are_captured_intact(edge, quick, files_upstream):  # noqa: F811
    up_port, files = files_upstream
    run = quick(edge, "inspect", str(up_port), "--redirect=false")
    port = inspector_url(run)
    site = site_port(edge)
    feed = Feed(port)
    assert feed.event()["type"] == "init"

    def captured():
        return feed.event()["requests"][0]

    text = files["/huge.txt"][1]
    assert tunnel(site, "GET", "/huge.txt") == (200, text)
    text_capture = captured()
    binary = files["/huge.bin"][1]
    assert tunnel(site, "GET", "/huge.bin") == (200, binary)
    binary_capture = captured()

    upload = os.urandom(3 << 20)
    digest = hashlib.sha256(upload).hexdigest().encode()
    # Header values that are no UTF-8 are kept as sent.
    assert tunnel(site, "POST", "/up", body=upload, headers={"X-Bytes": "\xff\xfe<"}) == \
        (200, digest)
    sized = captured()
    # A body of unknown length is read whole before its request file is written.
    parts = [upload[i:i + (1 << 20)] for i in range(0, len(upload), 1 << 20)]
    assert tunnel(site, "POST", "/up", body=iter(parts), chunked=True) == (200, digest)
    chunked = captured()

    # A path that decodes to markup and to bytes that are no UTF-8.
    assert tunnel(site, "GET", "/%FF%FE%3Cb%3E%22%00.txt")[0] == 404
    weird = captured()
    assert weird["path"] == "/\ufffd\ufffd<b>\"\x00.txt"

    # The response file shows the text body escaped, byte for byte; NUL shows as U+FFFD.
    resp, body = get(port, "/response?id=" + text_capture["id"])
    assert resp.status == 200
    head, shown = body.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert f"Content-Length: {len(text)}".encode() in head
    expected = html.escape(text.decode("latin-1"), quote=True).encode("latin-1")
    expected = expected.replace(b"&#x27;", b"&#39;").replace(b"&quot;", b"&#34;")
    assert shown == expected.replace(b"\x00", "\ufffd".encode())

    # The binary body is an asset behind a link, served as it came.
    resp, body = get(port, "/response?id=" + binary_capture["id"])
    link = re.search(rb"\n<a target='_blank' href='/assets/([0-9a-f]{32}\.bin)'>huge\.bin"
                     rb"</a>\n$", body)
    assert resp.status == 200 and link, body[-200:]
    resp, asset = get(port, "/assets/" + link.group(1).decode())
    assert resp.status == 200 and asset == binary

    # Both uploads are kept in wire form with their whole body and its length.
    for record in (sized, chunked):
        resp, body = get(port, "/request?id=" + record["id"])
        head, kept = body.split(b"\r\n\r\n", 1)
        assert resp.status == 200 and kept == upload
        assert head.startswith(b"POST /up HTTP/1.1\r\n")
        assert f"Content-Length: {len(upload)}".encode() in head
    assert b"\r\nX-Bytes: \xff\xfe<\r\n" in get(port, "/request?id=" + sized["id"])[1]

    # The tunnel goes on serving, and the process never held the bodies many times over.
    assert tunnel(site, "GET", "/nothing") == (404, b"no such file\n")
    assert peak_rss_kib(run.proc.pid) < 64 << 10
    feed.close()


def test_every_route_and_the_feed_want_this_runs_token(edge, quick, tmp_path):  # noqa: F811
    server = upstream_server({"/a.txt": ("text/plain", b"captured")})
    try:
        run = quick(edge, "inspect", str(server.server_address[1]), "--redirect=false")
        port = inspector_url(run)
        token = TOKENS[port]
        reader = Feed(port)
        reader.event()
        assert tunnel(site_port(edge), "GET", "/a.txt", headers={"Authorization": "Bearer x"}) \
            == (200, b"captured")
        capture = reader.event()["requests"][0]

        # A local process that sends the expected Host and Origin, but not the token, gets nothing.
        origin = {"Origin": f"http://127.0.0.1:{port}"}
        for path in ("/", "/request?id=" + capture["id"], "/response?id=" + capture["id"],
                     "/replay?id=" + capture["id"], "/assets/x.bin", "/events"):
            # A cookie is no credential: every page of this host, whatever its port, and every
            # request another page makes, would carry it.
            for extra in ({}, {"X-Inspector-Token": "0" * 48},
                          {"Cookie": f"quelt_inspector_{port}={token}"},
                          {"Cookie": f"quelt_inspector_{port}={'0' * 48}"}):
                resp, body = get(port, path, {**origin, **extra}, token=False)
                assert resp.status == 403 and b"captured" not in body, (path, extra)
        assert get(port, "/?token=" + "0" * 48, token=False)[0].status == 403
        no_feed = Feed(port, token=False)
        assert no_feed.head.startswith(b"HTTP/1.1 403 "), no_feed.head
        no_feed.close()

        # The printed address opens the page, and leaves nothing behind for other ports.
        resp, page = get(port, f"/?token={token}", token=False)
        assert resp.status == 200 and b"<title>Inspector</title>" in page
        assert resp.getheader("Set-Cookie") is None
        assert resp.getheader("Referrer-Policy") == "no-referrer"
        resp, body = get(port, "/response?id=" + capture["id"])
        assert resp.status == 200 and b"captured" in body and resp.getheader("Set-Cookie") is None

        # An <img> that another page points at /replay sends no header of the inspector page,
        # and not even the token in its address makes it an action.
        replays = tmp_path / "cfg" / "inspector" / "response"
        for headers, query in (({}, ""), ({"Cookie": f"quelt_inspector_{port}={token}"}, ""),
                               ({}, f"&token={token}")):
            resp, _ = get(port, f"/replay?id={capture['id']}{query}", headers, token=False)
            assert resp.status == 403, (headers, query)
        assert not list(replays.glob("*.response-replay"))
        resp, _ = get(port, f"/replay?id={capture['id']}")
        assert resp.status == 200
        assert reader.event()["requests"][0]["path"] == "/a.txt"
        assert len(list(replays.glob("*.response-replay"))) == 1
        reader.close()
    finally:
        server.shutdown()
        server.server_close()
