"""Open descriptors of `quelt start` under many held flows: the soft limit is raised to the hard
one at start, and a reserve keeps the data connections and the management API working when
traffic has used its share; what traffic cannot have is answered 503 at once."""
import contextlib
import resource
import socket
import threading

import pytest

from fakes import wait_until
from test_start import POOL, ca, plain_edge, runs, start  # noqa: F401

API = "/api/client/v1.0"


@contextlib.contextmanager
def silent_upstream():
    """Accepts every connection and never answers; yields (port, accepted sockets)."""
    server = socket.create_server(("127.0.0.1", 0), backlog=4096)
    server.settimeout(0.2)
    held, stop = [], threading.Event()

    def accept():
        while not stop.is_set():
            try:
                held.append(server.accept()[0])
            except socket.timeout:
                continue
            except OSError:
                break
    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    try:
        yield server.getsockname()[1], held
    finally:
        stop.set()
        thread.join(5)
        server.close()
        for conn in held:
            conn.close()


def limit_to(soft, hard=None):
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE,
                           (soft, hard or resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    return apply


def open_files_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        line = next(line for line in f if line.startswith("Max open files"))
    return int(line.split()[3])


def request(edge, domain, path="/"):
    data = f"GET {path} HTTP/1.1\r\nHost: {domain}\r\nConnection: close\r\n\r\n".encode()
    return edge.control.open_flow("tcp", domain, 80, client_addr="198.51.100.7", data=data)


def answer(edge, flow):
    reply = edge.control.recv(flow, size=1 << 16, timeout=10)
    edge.control.close_flow(flow)
    return reply["data"].decode("utf-8", "replace")


def rules(port, site):
    return [{"domain": "hold.test", "secure": False, "destination": "127.0.0.1", "port": port},
            {"domain": "files.test", "secure": False, "webroot": str(site)}]


def health(edge):
    reply = edge.control.mgmt("GET", API + "/health", timeout=15)
    return reply["status"], reply["json"]["status"]


def test_two_thousand_held_flows_with_a_soft_limit_of_1024(plain_edge, start, tmp_path):
    if resource.getrlimit(resource.RLIMIT_NOFILE)[1] < 4096:
        pytest.skip("the hard limit on open files is too low")
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text("static page\n")
    with silent_upstream() as (port, held):
        run = start(plain_edge, https=rules(port, site), preexec_fn=limit_to(1024))
        plain_edge.control.wait_conns(POOL)
        assert open_files_limit(run.proc.pid) > 1024
        flows = [request(plain_edge, "hold.test") for _ in range(2000)]
        wait_until(lambda: len(held) >= 2000, 60, what="2,000 upstream connections")

        assert "static page" in answer(plain_edge, request(plain_edge, "files.test", "/"))
        assert health(plain_edge) == (200, True)
        assert run.proc.poll() is None
        for flow in flows:
            plain_edge.control.close_flow(flow)


def test_traffic_leaves_a_reserve_and_answers_503(plain_edge, start, tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text("static page\n")
    with silent_upstream() as (port, held):
        # 256 descriptors in all: traffic may take 192 of them.
        run = start(plain_edge, https=rules(port, site), preexec_fn=limit_to(256, 256))
        plain_edge.control.wait_conns(POOL)
        flows = [request(plain_edge, "hold.test") for _ in range(250)]
        wait_until(lambda: len(held) >= 192, 30, what="the upstream connections")

        # Beyond the share: a clear answer at once, for files and for the proxy.
        assert answer(plain_edge, request(plain_edge, "files.test", "/")).startswith(
            "HTTP/1.1 503 ")
        assert answer(plain_edge, request(plain_edge, "hold.test")).startswith("HTTP/1.1 503 ")
        assert len(held) == 192
        # The reserve: the management API and the data connections still work.
        assert health(plain_edge) == (200, True)
        assert len(plain_edge.control.open_conns()) >= POOL

        for flow in flows:
            plain_edge.control.close_flow(flow)
        wait_until(lambda: "static page" in answer(
            plain_edge, request(plain_edge, "files.test", "/")), 15, what="the page")
        assert run.proc.poll() is None
