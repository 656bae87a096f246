"""How responses of HTTP rules leave on the data connections: a large body in full Data frames,
whatever kind of rule answers it (reverse proxy, folder of files, TLS ended in the client), and a
small answer at once, without waiting for bytes that would fill its frame."""
import os
import shutil
import socket
import ssl
import subprocess

import pytest

from fakes import peers, wait_until

from test_start import POOL, Run, ca, free_port, plain_edge, runs, start  # noqa: F401 (fixtures)

MAX_PAYLOAD = 4044
BIG = 3 << 20


@pytest.fixture
def site(tmp_path):
    """A folder with a large and a small file, and python's web server over it; yields
    (folder, port)."""
    folder = tmp_path / "www"
    folder.mkdir()
    (folder / "big.bin").write_bytes(os.urandom(BIG))
    (folder / "ping").write_bytes(b"ok")
    with peers.static_site(folder) as port:
        yield folder, port


def rule_of(kind, site, ca, tmp_path):
    folder, port = site
    upstream = {"destination": "127.0.0.1", "port": port}
    if kind == "proxy":
        return {"domain": "site.test", "secure": False, **upstream}, 80
    if kind == "files":
        return {"domain": "site.test", "secure": False, "webRoot": str(folder)}, 80
    cert, key = ca.issue("site-test", ("site.test",))
    store = tmp_path / "cfg" / "certs"
    store.mkdir(parents=True)
    shutil.copy(cert, store / "cert.pem")
    shutil.copy(key, store / "key.pem")
    return {"domain": "site.test", "secure": True, "ca": "certs\\cert.pem",
            "privateKey": "certs\\key.pem", **upstream}, 443


def client_frames(edge):
    """Data frames with payload the client sent so far, and their payload bytes."""
    conns = edge.control.state()["conns"]
    return sum(c["dataFramesIn"] for c in conns), sum(c["payloadIn"] for c in conns)


def open_client(port, tls, ca_file):
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    if tls:
        ctx = ssl.create_default_context(cafile=str(ca_file))
        sock = ctx.wrap_socket(sock, server_hostname="site.test")
    return sock


def get(sock, path):
    """One GET on a kept-alive connection; the body, read by its Content-Length."""
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: site.test\r\n\r\n".encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        part = sock.recv(65536)
        assert part, f"connection closed before the answer's head: {buf[:200]!r}"
        buf += part
    head, body = buf.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 200"), head
    length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:"))
    while len(body) < length:
        part = sock.recv(1 << 20)
        assert part, "connection closed inside the body"
        body += part
    return body


@pytest.mark.parametrize("kind", ["proxy", "files", "custom-cert"])
def test_large_body_leaves_in_full_frames_and_a_small_answer_at_once(
        plain_edge, start, site, ca, tmp_path, kind):
    rule, flow_port = rule_of(kind, site, ca, tmp_path)
    start(plain_edge, https=[rule])
    port = wait_until(lambda: plain_edge.control.listener_port("site.test", flow_port), 15,
                      what="the public listener of site.test")
    plain_edge.control.wait_conns(POOL)
    tls = flow_port == 443
    # The chain is joined to the resolver shortly after the rule is made (503 until then).
    wait_until(lambda: ping_once(port, tls, ca.cert), 15, what="the rule's answer")
    with open_client(port, tls, ca.cert) as sock:
        frames0, payload0 = client_frames(plain_edge)
        assert get(sock, "/big.bin") == (site[0] / "big.bin").read_bytes()
        frames, payload = (a - b for a, b in zip(client_frames(plain_edge), (frames0, payload0)))
        assert payload >= BIG
        full = -(-payload // MAX_PAYLOAD)
        # A short frame only where the sender ran out of bytes at hand: at the end of a large
        # piece of the body at most, never at every 512 bytes or every 64 KiB.
        assert frames <= full * 1.02 + 4, (
            f"{payload} payload bytes in {frames} Data frames, {payload / frames:.0f} per frame "
            f"({full} full frames would do)")
        # A small answer on the same connection arrives while nothing more follows it.
        sock.settimeout(10)
        assert get(sock, "/ping") == b"ok"


def ping_once(port, tls, ca_file):
    try:
        with open_client(port, tls, ca_file) as sock:
            return get(sock, "/ping") == b"ok"
    except (AssertionError, OSError):
        return False
