"""The kept-alive connections to a rule's upstream as a real app treats them: the app closes
idle ones after a second, yet every request through the HTTP and the HTTPS rule is answered; a
browser reloading a page of many assets after a pause gets all of them; an upstream that cannot
be reached is answered 502 and leaves one line in trace.log."""
import http.client
import shutil
import socket
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from fakes import wait_until
from test_access import browser  # noqa: F401  (fixture)
from test_start import (POOL, ca, free_port, http_listener, plain_edge, runs,  # noqa: F401
                        start)

ASSETS = 100


class App(BaseHTTPRequestHandler):
    """An app server as frameworks ship them: keep-alive, idle connections closed after 1 s."""
    protocol_version = "HTTP/1.1"
    timeout = 1

    def answer(self, body, kind="text/plain"):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/page":
            imgs = "".join(f'<img src="/asset/{i}.svg" width="4" height="4">'
                           for i in range(ASSETS))
            self.answer(f"<!doctype html><title>page</title>{imgs}".encode(), "text/html")
        elif self.path.startswith("/asset/"):
            self.answer(b'<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>',
                        "image/svg+xml")
        else:
            self.answer(b"get " + self.path.encode())

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.answer(b"post " + body)

    def log_message(self, *args):
        pass


@pytest.fixture
def app():
    server = ThreadingHTTPServer(("127.0.0.1", 0), App)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()


class SiteHTTPS(http.client.HTTPSConnection):
    """HTTPS to a public port on loopback, with the site's name for SNI and the check."""

    def connect(self):
        sock = socket.create_connection((self.host, self.port), self.timeout)
        self.sock = self._context.wrap_socket(sock, server_hostname="site.test")


def site(kind, plain_edge, start, ca, tmp_path, up_port):
    """Starts a tunnel whose one rule passes site.test to the app; a function that opens a
    connection to its public port."""
    rule = {"domain": "site.test", "destination": "127.0.0.1", "port": up_port}
    if kind == "http":
        start(plain_edge, https=[{**rule, "secure": False}])
        port = http_listener(plain_edge)
        plain_edge.control.wait_conns(POOL)
        return lambda: http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    cert, key = ca.issue("site-test", ("site.test",))
    store = tmp_path / "cfg" / "certs" / "site.test"
    store.mkdir(parents=True)
    shutil.copy(cert, store / "cert.pem")
    shutil.copy(key, store / "key.pem")
    start(plain_edge, https=[{**rule, "secure": True, "ca": "certs\\site.test\\cert.pem",
                              "privateKey": "certs\\site.test\\key.pem"}])
    port = wait_until(lambda: plain_edge.control.listener_port("site.test", 443), 15,
                      what="the public TLS listener of site.test")
    plain_edge.control.wait_conns(POOL)
    context = ssl.create_default_context(cafile=str(ca.cert))
    return lambda: SiteHTTPS("127.0.0.1", port, timeout=20, context=context)


def ask(connect, method, path, body=None):
    conn = connect()
    try:
        conn.request(method, path, body=body, headers={"Host": "site.test"})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


@pytest.mark.parametrize("kind", ["http", "https"])
def test_requests_after_the_app_closed_idle_connections_are_answered(kind, plain_edge, start,
                                                                     ca, tmp_path, app):
    connect = site(kind, plain_edge, start, ca, tmp_path, app)
    assert ask(connect, "GET", "/warm") == (200, b"get /warm")
    for round_ in range(3):
        time.sleep(1.5)  # the app has closed the connections the client keeps
        assert ask(connect, "POST", "/form", body=f"n={round_}".encode()) == \
            (200, f"post n={round_}".encode()), round_
        assert ask(connect, "GET", f"/r{round_}") == (200, f"get /r{round_}".encode()), round_


def test_a_page_of_many_assets_reloads_whole_after_a_pause(plain_edge, start, ca, tmp_path, app,
                                                          browser):  # noqa: F811
    site("http", plain_edge, start, ca, tmp_path, app)
    url = f"http://127.0.0.1:{http_listener(plain_edge)}/page"
    loaded = ("return Array.from(document.images)"
              ".filter(i => i.complete && i.naturalWidth > 0).length")
    # A first load, then ten reloads, each after a pause past the app's keep-alive limit.
    for round_ in range(11):
        if round_:
            time.sleep(1.5)
        browser.get(url)
        assert browser.title == "page", round_
        assert browser.execute_script(loaded) == ASSETS, round_


def test_unreachable_upstream_gives_502_and_one_warning(plain_edge, start, ca, tmp_path):
    up_port = free_port()
    connect = site("http", plain_edge, start, ca, tmp_path, up_port)
    assert ask(connect, "GET", "/") == (502, b"")
    want = (f"[WARN] [reverse-proxy] request for domain 'site.test' failed at upstream "
            f"127.0.0.1:{up_port}: refused (")
    trace = tmp_path / "cfg" / "trace.log"
    wait_until(lambda: want in trace.read_text(), 5, what="the warning")
    lines = [line for line in trace.read_text().splitlines() if "[reverse-proxy]" in line]
    assert len(lines) == 1 and want in lines[0], lines
