"""Port maps and the local SOCKS listener of `quelt start`: the fake edge relays the client's
SOCKS flow to a real SOCKS5 server (microsocks) on loopback."""
import os
import shutil
import socket
import subprocess

import pytest

from fakes import peers, wait_until
from test_start import POOL, ca, free_port, plain_edge, runs, start  # noqa: F401

SOCKS_KEY = ("tcp", "talvik-internal-socks-server", -9001)
BANNER = b"SSH-2.0-quelt-test\r\n"


@pytest.fixture
def socks_server():
    """A real SOCKS5 server on loopback; yields its port."""
    with peers.socks5_server() as port:
        if port is None:
            pytest.skip("microsocks is not installed (scripts/deps)")
        yield port


def serve_banner(conn):
    conn.sendall(BANNER)
    peers.echo(conn)


@pytest.fixture
def banner_server():
    """Sends a banner first, then echoes; yields its port."""
    with peers.tcp_server(serve_banner) as port:
        yield port


def recv_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            break
        out += chunk
    return out


def running_tunnel(edge, start, socks_port, **rules):
    edge.control.target(*SOCKS_KEY, f"127.0.0.1:{socks_port}")
    run = start(edge, "--trace", "0", **rules)
    edge.control.wait_conns(POOL)
    return run


def test_port_map_reaches_a_server_first_service_byte_exact(plain_edge, start, socks_server,
                                                           banner_server, tmp_path):
    local = free_port()
    maps = [{"port": local, "transport": "tcp", "destination": "127.0.0.1",
             "dstPort": banner_server},
            {"port": local, "transport": "tcp", "destination": "127.0.0.1", "dstPort": 1},
            {"port": free_port(), "transport": "udp", "destination": "127.0.0.1", "dstPort": 1}]
    run = running_tunnel(plain_edge, start, socks_server, portmaps=maps)
    wait_until(lambda: peers.connects(local), 10, what="port map listening")

    payload = os.urandom(256 * 1024)
    for i in range(50):
        with socket.create_connection(("127.0.0.1", local), timeout=10) as conn:
            assert recv_exact(conn, len(BANNER)) == BANNER, f"attempt {i}"
            if i % 10 == 0:
                conn.sendall(payload)
                assert recv_exact(conn, len(payload)) == payload
    # The second map on the same port and the udp map were logged and left out.
    trace = (tmp_path / "cfg" / "trace.log").read_text()
    assert f"could not listen on port-map port {local}" in trace
    assert "address already in use" in trace.lower()
    assert "unknown network udp" in trace
    assert run.proc.poll() is None
    assert all(not c["violations"] for c in plain_edge.control.state()["conns"])


def test_socks_listener_serves_curl_through_the_server(plain_edge, start, socks_server, tmp_path):
    curl = shutil.which("curl")
    if curl is None:
        pytest.skip("curl is not installed")
    site = tmp_path / "site"
    site.mkdir()
    (site / "hello.txt").write_bytes(b"hello through socks\n")
    with peers.static_site(site) as web_port:
        listen = free_port()
        running_tunnel(plain_edge, start, socks_server, proxies={"socks": listen})
        wait_until(lambda: peers.connects(listen), 10, what="SOCKS listener")
        got = subprocess.run([curl, "-sS", "--max-time", "10", "--socks5-hostname",
                              f"127.0.0.1:{listen}", f"http://localhost:{web_port}/hello.txt"],
                             capture_output=True, timeout=20)
        assert got.returncode == 0, got.stderr
        assert got.stdout == b"hello through socks\n"
        socks_flows = [f for f in plain_edge.control.state()["flows"]
                       if f["origin"] == "client" and f["bytesIn"] > 0]
        assert socks_flows and socks_flows[-1]["clientAddr"].startswith("127.0.0.1")


# A map that cannot listen is listed in the table like the others, so the console says that it
# is not running, and why; the maps that listen get no such line.
def test_port_map_that_cannot_listen_is_reported_on_the_console(plain_edge, start):
    with socket.socket() as holder:
        holder.bind(("0.0.0.0", 0))
        holder.listen()
        busy = holder.getsockname()[1]
        working = free_port()
        maps = [{"port": busy, "transport": "tcp", "destination": "db.internal", "dstPort": 5432},
                {"port": working, "transport": "tcp", "destination": "127.0.0.1", "dstPort": 22}]
        low = os.geteuid() != 0
        if low:  # a port below 1024 needs privileges this user lacks
            maps.append({"port": 81, "transport": "tcp", "destination": "127.0.0.1", "dstPort": 80})
        run = start(plain_edge, portmaps=maps)
        run.wait_output(f"Warning: port map for local port {busy} ")
        wait_until(lambda: peers.connects(working), 10, what="the working map listening")
        if low:
            run.wait_output("Warning: port map for local port 81 ")
    lines = [line for line in run.output().splitlines() if line.startswith("Warning: port map")]
    assert lines[0] == (f"Warning: port map for local port {busy} (tcp to db.internal:5432) is not "
                        f"running - listen tcp 0.0.0.0:{busy}: bind: Address already in use")
    if low:
        assert lines[1].endswith("listen tcp 0.0.0.0:81: bind: Permission denied")
    assert len(lines) == 1 + low
    assert "Running Port-Mapping services:" in run.output()
