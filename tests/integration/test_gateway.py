"""The local gateway of `quelt start`: names served by the client's own rules are answered
inside the client, by Host and by TLS server name; other names go out through the server's SOCKS
service (the fake edge relays it to microsocks)."""
import contextlib
import socket
import ssl
import subprocess

import pytest

from fakes import peers, wait_until
import tlsutil  # noqa: E402  (the fakes' folder is on the path once fakes is imported)
from test_portmaps import SOCKS_KEY, socks_server  # noqa: F401
from test_start import POOL, ca, free_port, plain_edge, runs, start  # noqa: F401

# An outside host the SOCKS server reaches on the standard ports: a loopback address of its own,
# so nothing else on the machine holds those ports.
OUTSIDE = "127.45.67.89"


def answering(text, context=None):
    """A handler that answers one request with `text` and the Host it carried, over TLS when a
    context is given."""
    def handle(conn):
        conn.settimeout(5)
        if context:
            conn = context.wrap_socket(conn, server_side=True)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                return
            head += chunk
        host = [line for line in head.split(b"\r\n") if line.lower().startswith(b"host:")]
        body = text.encode() + b" " + (host[0] if host else b"-")
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                     % (len(body), body))
    return handle


@pytest.fixture
def servers(ca):
    """Ports of the internal HTTP and TLS servers; the outside ones listen on OUTSIDE:80/443."""
    cert, key = ca.issue("gateway-tls", names=("tls.test", OUTSIDE))
    context = tlsutil.server_context(cert, key)
    with contextlib.ExitStack() as stack:
        internal_http = stack.enter_context(peers.tcp_server(answering("internal-http")))
        internal_tls = stack.enter_context(peers.tcp_server(answering("internal-tls", context)))
        try:
            stack.enter_context(peers.tcp_server(answering("outside-http"), OUTSIDE, 80))
            stack.enter_context(peers.tcp_server(answering("outside-tls", context), OUTSIDE, 443))
        except OSError as exc:
            pytest.skip(f"cannot listen on {OUTSIDE}: {exc}")
        yield internal_http, internal_tls


def http_via(port, host_header):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
        conn.sendall(f"GET / HTTP/1.1\r\nHost: {host_header}\r\nConnection: close\r\n\r\n"
                     .encode())
        return recv_all(conn)


def tls_via(port, server_name, ca_cert):
    context = tlsutil.client_context(ca_cert)
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname=server_name) as conn:
            conn.sendall(f"GET / HTTP/1.1\r\nHost: {server_name}\r\nConnection: close\r\n\r\n"
                         .encode())
            return recv_all(conn)


def recv_all(conn):
    out = b""
    while True:
        try:
            chunk = conn.recv(65536)
        except (OSError, ssl.SSLError):
            break
        if not chunk:
            break
        out += chunk
    return out.decode("utf-8", "replace")


def client_flows(edge):
    return [f for f in edge.control.state()["flows"] if f["origin"] == "client"]


def test_gateway_serves_own_rules_inside_and_other_names_through_socks(plain_edge, start, ca,
                                                                      socks_server, servers):
    internal_http, internal_tls = servers
    gw_http, gw_tls = free_port(), free_port()
    https = [{"domain": "site.test", "secure": False, "destination": "127.0.0.1",
              "port": internal_http},
             {"domain": "tls.test", "destination": "127.0.0.1", "tls": internal_tls}]
    plain_edge.control.target(*SOCKS_KEY, f"127.0.0.1:{socks_server}")
    run = start(plain_edge, https=https, gateway={"http": gw_http, "tls": gw_tls})
    plain_edge.control.wait_conns(POOL)
    wait_until(lambda: peers.connects(gw_http) and peers.connects(gw_tls), 10, what="gateway listening")

    # Own rules: answered inside the client, nothing goes to the server.
    got = http_via(gw_http, "site.test:8080")
    assert "internal-http Host: site.test" in got, got
    assert "internal-tls" in tls_via(gw_tls, "tls.test", ca.cert)
    assert client_flows(plain_edge) == []

    # Other names: through the server's SOCKS service, on port 80 and 443.
    assert f"outside-http Host: {OUTSIDE}" in http_via(gw_http, f"{OUTSIDE}:9999")
    out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{gw_tls}",
                          "-servername", OUTSIDE, "-quiet"],
                         input=f"GET / HTTP/1.1\r\nHost: {OUTSIDE}\r\n\r\n".encode(),
                         capture_output=True, timeout=20)
    assert b"outside-tls" in out.stdout, out.stderr
    assert len(client_flows(plain_edge)) >= 2

    # Two Host headers are refused; a silent client does not hold up the listener.
    with socket.create_connection(("127.0.0.1", gw_http), timeout=10) as silent:
        with socket.create_connection(("127.0.0.1", gw_http), timeout=10) as conn:
            conn.sendall(b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n")
            assert recv_all(conn).startswith("HTTP/1.1 400 Bad Request")
        del silent
    assert "internal-http" in http_via(gw_http, "site.test")
    assert run.proc.poll() is None


def client_hello(server_name):
    """A TLS 1.2 ClientHello record whose server name extension carries `server_name` as is."""
    name = bytes(server_name)
    entry = b"\x00" + len(name).to_bytes(2, "big") + name
    sni = b"\x00\x00" + (len(entry) + 2).to_bytes(2, "big") + len(entry).to_bytes(2, "big") + entry
    body = (b"\x03\x03" + bytes(32) + b"\x00" + b"\x00\x02\xc0\x2f" + b"\x01\x00" +
            len(sni).to_bytes(2, "big") + sni)
    message = b"\x01" + len(body).to_bytes(3, "big") + body
    return b"\x16\x03\x01" + len(message).to_bytes(2, "big") + message


def test_names_the_chain_refuses_never_leave_the_gateway(plain_edge, start, ca, socks_server,
                                                         servers):
    internal_http, _ = servers
    gw_http, gw_tls = free_port(), free_port()
    https = [{"domain": "site.test", "secure": False, "destination": "127.0.0.1",
              "port": internal_http}]
    plain_edge.control.target(*SOCKS_KEY, f"127.0.0.1:{socks_server}")
    start(plain_edge, https=https, gateway={"http": gw_http, "tls": gw_tls})
    plain_edge.control.wait_conns(POOL)
    wait_until(lambda: peers.connects(gw_http) and peers.connects(gw_tls), 10,
               what="gateway listening")

    def exchange(port, data):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
            conn.sendall(data)
            return recv_all(conn)

    for host in [b"a b.test", b"a\tb.test", b"\xff.test", b"a/b.test", b"a?b.test", b"a#b.test",
                 b"a@b.test", b"user@" + OUTSIDE.encode()]:
        got = exchange(gw_http, b"GET / HTTP/1.1\r\nHost: " + host + b"\r\n\r\n")
        assert got.startswith("HTTP/1.1 400 Bad Request"), host
    # An absolute-form target names the destination, as it does for the rule chain.
    got = exchange(gw_http, b"GET http://site.test/ HTTP/1.1\r\nHost: " + OUTSIDE.encode() +
                   b"\r\nConnection: close\r\n\r\n")
    assert "internal-http" in got, got
    got = exchange(gw_http, b"GET http://u@" + OUTSIDE.encode() +
                   b"/ HTTP/1.1\r\nHost: site.test\r\n\r\n")
    assert got.startswith("HTTP/1.1 400 Bad Request"), got
    for name in [b"a\nb.test", b"a\x00b.test", b"../x.test", b"a/../b.test", b"a b.test"]:
        assert exchange(gw_tls, client_hello(name)) == "", name
    assert client_flows(plain_edge) == []
    # What the chain takes still leaves.
    assert f"outside-http Host: {OUTSIDE}" in http_via(gw_http, OUTSIDE)
