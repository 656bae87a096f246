"""`quelt start` end to end against the fake edge server: log-in, the pool of data connections,
rule registration, traffic through the tunnel, pool upkeep, reconnects, the management API, the
single-instance guard and the graceful shutdown."""
import base64
import concurrent.futures
import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

from fakes import client_env, frames, make_test_ca, peers, start_edge, wait_until

POOL = 3
KEY = "test-key"


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return make_test_ca(tmp_path_factory.mktemp("ca"))


class Run:
    """One `quelt start` process (or of `command`, None when `args` name it); its console output
    goes to a file that tests poll."""

    def __init__(self, quelt_bin, config, args, env, out_path, cwd=None, command="start",
                 preexec_fn=None):
        self.out_path = out_path
        self.out = open(out_path, "wb")
        words = [command] if command else []
        self.proc = subprocess.Popen([quelt_bin, "--config", str(config), *words, *args],
                                     stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=env, cwd=cwd,
                                     preexec_fn=preexec_fn)

    def output(self):
        return self.out_path.read_text(errors="replace")

    def wait_output(self, text, timeout=15.0):
        return wait_until(lambda: text in self.output(), timeout, what=repr(text))

    def wait_exit(self, timeout=15.0):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"quelt still running; output:\n{self.output()}") from None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=5)
        self.out.close()


@pytest.fixture
def runs():
    started = []
    yield started
    for run in started:
        run.stop()


@pytest.fixture(params=["plain", "tls"])
def edge(request, ca):
    with start_edge(tls=request.param == "tls", ca_dir=ca.folder, pool_size=POOL,
                    server_keys=(KEY,)) as fake:
        yield fake


@pytest.fixture
def plain_edge(ca):
    with start_edge(tls=False, ca_dir=ca.folder, pool_size=POOL, server_keys=(KEY,)) as fake:
        yield fake


def write_config(folder, edge, https=(), ports=(), **extra):
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / "config.json"
    config = {"version": "v0.14.1", "unmanaged": True, "testing": edge.scheme == "http",
              "serverHost": edge.address, "serverKey": KEY, "hostname": "tunnel.relay.test",
              "https": list(https), "ports": list(ports), **extra}
    path.write_text(json.dumps(config))
    return path


@pytest.fixture
def start(quelt_bin, ca, tmp_path, runs):
    """start(edge, *args, https=..., ports=..., folder=...) -> Run"""
    def run(edge, *args, folder=None, config=None, cwd=None, preexec_fn=None, **rules):
        folder = folder or tmp_path / "cfg"
        if config is None:
            config = write_config(folder, edge, **rules)
        out = tmp_path / f"out-{len(runs)}.txt"
        proc = Run(quelt_bin, config, ["--reconnect-wait", "1", *args], client_env(ca.folder),
                   out, cwd=cwd or tmp_path, preexec_fn=preexec_fn)
        runs.append(proc)
        return proc
    return run


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def echo_server():
    """A loopback TCP echo server; yields its port."""
    with peers.tcp_server(peers.echo) as port:
        yield port


def session_of(edge):
    return edge.control.session()


def first_frames_in(edge):
    """The first frame type each open data connection received from the client."""
    firsts = []
    for conn in edge.control.open_conns():
        received = [f for f in conn["frames"] if f["dir"] == "in"]
        firsts.append(received[0]["type"] if received else None)
    return firsts


# ---- the session ----------------------------------------------------------------------------

def test_login_fills_pool_and_registers_rules(edge, start):
    https = [{"domain": "site.test", "secure": False, "destination": "127.0.0.1", "port": 8081}]
    ports = [{"port": 7001, "destination": "127.0.0.1", "dstPort": 22},
             {"port": 7002, "destination": "", "dstPort": 0}]
    run = start(edge, https=https, ports=ports)
    edge.control.wait_conns(POOL)
    run.wait_output("Running TCP services:")

    session = session_of(edge)
    assert session["auth"]["key"] == KEY
    assert [r["domain"] for r in session["rules"]["https"]] == ["site.test"]
    # Only the complete port rule is registered.
    assert [r["port"] for r in session["rules"]["ports"]] == [7001]
    # The server grants exactly its pool size; each data connection starts with a keep-alive.
    time.sleep(0.5)
    assert len(edge.control.open_conns()) == POOL
    wait_until(lambda: first_frames_in(edge) == ["KeepAlive"] * POOL, 5, what="keep-alives")
    assert all(not c["violations"] for c in edge.control.state()["conns"])

    out = run.output()
    assert out.startswith(f"Connecting to {edge.address}...\n\n")
    assert "Running HTTP services:\n+" in out
    assert "| site.test   | 127.0.0.1     | 8081   | --    | false    |" in out
    assert "| 7001   | 127.0.0.1     | 22          |" in out
    assert run.proc.poll() is None


def test_refused_rules_are_listed_as_failed(plain_edge, start):
    plain_edge.control.config(refuse_domains={"bad.test": {"message": "domain taken"}},
                              refuse_ports={"7003": "port in use"})
    https = [{"domain": "bad.test", "secure": False}]
    ports = [{"port": 7003, "destination": "127.0.0.1", "dstPort": 22}]
    run = start(plain_edge, https=https, ports=ports)
    run.wait_output("TCP services that failed to start:")
    out = run.output()
    assert "HTTP services that failed to start:\n" in out
    assert "| bad.test   | domain taken   |" in out
    assert "| 7003   | port in use   |" in out


def test_dropped_data_connection_is_replaced(plain_edge, start):
    start(plain_edge)
    conns = plain_edge.control.wait_conns(POOL)
    dropped = plain_edge.control.drop(conns[0]["id"])
    assert dropped == [conns[0]["id"]]
    # The upkeep task looks again within 5 s of a full pool.
    wait_until(lambda: len(plain_edge.control.open_conns()) == POOL and
               conns[0]["id"] not in [c["id"] for c in plain_edge.control.open_conns()],
               12, what="a new data connection")
    assert len(plain_edge.control.state()["sessions"]) == 1


def test_unreachable_server_is_not_hammered_for_data_connections(plain_edge, start):
    run = start(plain_edge)
    plain_edge.control.wait_conns(POOL)
    plain_edge.proc.kill()
    plain_edge.proc.wait(timeout=5)
    # The pool empties; the upkeep task wakes within 5 s and then backs off between failures.
    time.sleep(8)
    failures = [line for line in run.output().splitlines() if "pool/connect" in line]
    assert 1 <= len(failures) <= 10, failures
    assert run.proc.poll() is None


def test_refused_data_connection_logs_out(plain_edge, start):
    plain_edge.control.config(refuse_pool=True)
    run = start(plain_edge)
    run.wait_output("could not establish data connection for pool\n")
    wait_until(lambda: plain_edge.control.state()["sessions"][0]["ended"] == "logout", 5,
               what="log-out")


# ---- traffic through the tunnel --------------------------------------------------------------

@pytest.fixture
def upstream(tmp_path):
    """A real local web server over a folder of random files; yields (port, folder)."""
    folder = tmp_path / "www"
    folder.mkdir()
    (folder / "small.bin").write_bytes(os.urandom(100_000))
    (folder / "big.bin").write_bytes(os.urandom(5 << 20))
    port = free_port()
    proc = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", str(port), "--bind",
                             "127.0.0.1", "--directory", str(folder)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def accepting():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            return False
    try:
        wait_until(accepting, 10, what="the upstream web server")
        yield port, folder
    finally:
        proc.terminate()
        proc.wait(timeout=5)


def fetch(port, path, host="site.test", timeout=30):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path, headers={"Host": host})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def http_listener(edge, domain="site.test"):
    return wait_until(lambda: edge.control.listener_port(domain, 80), 15,
                      what=f"the public listener of {domain}")


# The rule's handler chain is still being joined to the HTTP resolver, which answers 503 until then.
def test_http_rule_serves_the_upstream_byte_exact(edge, start, upstream):
    up_port, folder = upstream
    start(edge, https=[{"domain": "site.test", "secure": False, "destination": "127.0.0.1",
                        "port": up_port}])
    port = http_listener(edge)
    edge.control.wait_conns(POOL)
    status, body = fetch(port, "/small.bin")
    assert status == 200
    assert body == (folder / "small.bin").read_bytes()


def test_parallel_large_downloads(plain_edge, start, upstream):
    up_port, folder = upstream
    start(plain_edge, https=[{"domain": "site.test", "secure": False,
                              "destination": "127.0.0.1", "port": up_port}])
    port = http_listener(plain_edge)
    plain_edge.control.wait_conns(POOL)
    want = hashlib.sha256((folder / "big.bin").read_bytes()).hexdigest()
    with concurrent.futures.ThreadPoolExecutor(20) as pool:
        results = list(pool.map(lambda _: fetch(port, "/big.bin", timeout=90), range(20)))
    assert [status for status, _ in results] == [200] * 20
    assert all(hashlib.sha256(body).hexdigest() == want for _, body in results)


def test_tcp_rule_relays_to_the_local_port(plain_edge, start, echo_server):
    start(plain_edge, ports=[{"port": 7101, "destination": "127.0.0.1", "dstPort": echo_server}])
    port = wait_until(lambda: plain_edge.control.listener_port("", 7101), 15, what="listener")
    plain_edge.control.wait_conns(POOL)
    payload = os.urandom(1 << 20)
    with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
        sock.sendall(payload)
        got = bytearray()
        while len(got) < len(payload):
            chunk = sock.recv(65536)
            if not chunk:
                break
            got += chunk
    assert bytes(got) == payload


def test_unreachable_port_rule_answers_conn_error(plain_edge, start):
    start(plain_edge, ports=[{"port": 7102, "destination": "127.0.0.1", "dstPort": free_port()}])
    port = wait_until(lambda: plain_edge.control.listener_port("", 7102), 15, what="listener")
    plain_edge.control.wait_conns(POOL)
    with socket.create_connection(("127.0.0.1", port), timeout=15) as sock:
        assert sock.recv(1) == b""

    def refused_flow():
        flows = [f for f in plain_edge.control.state()["flows"] if f["key"] == ["tcp", "", 7102]]
        return flows and flows[-1]["connError"] and flows[-1]
    assert refused_flow() or wait_until(refused_flow, 10, what="a ConnError frame")


def test_management_api_through_its_flow(plain_edge, start):
    https = [{"domain": "site.test", "secure": False, "destination": "127.0.0.1", "port": 8081}]
    start(plain_edge, https=https)
    plain_edge.control.wait_conns(POOL)
    ping = plain_edge.control.mgmt("GET", "/api/client/v1.0/ping")
    assert ping["ok"] and ping["status"] == 200, ping
    assert ping["json"] == {"status": True, "message": "", "error": ""}
    info = plain_edge.control.mgmt("GET", "/api/client/v1.0/info")
    assert info["json"]["status"] is True and info["json"]["version"] == "v0.14.1", info
    config = plain_edge.control.mgmt("GET", "/api/client/v1.0/config")
    assert [r["domain"] for r in config["json"]["https"]] == ["site.test"], config


def s_client(port, name, ca_file, request):
    """openssl s_client through a public listener, sending `name` and checking the certificate
    against the test CA and that name."""
    return subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", name,
         "-verify_hostname", name, "-verify_return_error", "-CAfile", str(ca_file), "-quiet"],
        input=request, capture_output=True, timeout=20)


def start_custom_cert_site(plain_edge, start, ca, tmp_path):
    """Starts a tunnel whose one rule serves site.test over TLS with a certificate of the test
    CA; returns the public TLS port."""
    cert, key = ca.issue("site-test", ("site.test",))
    store = tmp_path / "cfg" / "certs" / "site.test"
    store.mkdir(parents=True)
    shutil.copy(cert, store / "cert.pem")
    shutil.copy(key, store / "key.pem")
    start(plain_edge, https=[{"domain": "site.test", "secure": True,
                              "ca": "certs\\site.test\\cert.pem",
                              "privateKey": "certs\\site.test\\key.pem"}])
    port = wait_until(lambda: plain_edge.control.listener_port("site.test", 443), 15,
                      what="the public TLS listener of site.test")
    plain_edge.control.wait_conns(POOL)
    return port


def test_custom_certificate_rule_terminates_tls(plain_edge, start, ca, tmp_path):
    port = start_custom_cert_site(plain_edge, start, ca, tmp_path)
    request = b"GET / HTTP/1.1\r\nHost: site.test\r\nConnection: close\r\n\r\n"

    done = s_client(port, "site.test", ca.cert, request)
    assert done.returncode == 0, done.stderr
    assert b"verify return:1" in done.stderr
    assert done.stdout.startswith(b"HTTP/1.1 200 OK\r\n"), done.stdout[:200]
    assert b"\r\nServer: Ferrovane\r\n" in done.stdout and b"Congrats!" in done.stdout

    # Any other name, the domain in other letter case too, ends the handshake unanswered.
    for name in ("other.test", "SITE.test"):
        refused = s_client(port, name, ca.cert, request)
        assert refused.returncode != 0, name
        assert refused.stdout == b"", name
        assert b"alert" in refused.stderr, refused.stderr
    trace = (tmp_path / "cfg" / "trace.log").read_text()
    for name in ("other.test", "SITE.test"):
        assert f"[WARN] [tls-custom-clietnHello]: no match for {name}\n" in trace, trace


def test_tls12_renegotiation_is_refused_at_once(plain_edge, start, ca, tmp_path):
    port = start_custom_cert_site(plain_edge, start, ca, tmp_path)
    # "R" asks s_client for a renegotiation; stdin stays open so only the refusal ends it.
    client = subprocess.Popen(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "site.test",
         "-tls1_2", "-CAfile", str(ca.cert)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        time.sleep(1)
        client.stdin.write(b"R\n")
        client.stdin.flush()
        try:
            client.wait(timeout=10)
        except subprocess.TimeoutExpired:
            raise AssertionError("the renegotiation was left unanswered") from None
        err = client.stderr.read()
        assert b"RENEGOTIATING" in err or b"renegotiat" in err.lower(), err
        assert b"no renegotiation" in err.lower() or b"alert" in err.lower(), err
    finally:
        if client.poll() is None:
            client.kill()
            client.wait(5)


# At debug level the chain dumps every request: a posted password, the credentials of its headers
# and its cookie reach no log file.
def test_debug_logs_carry_no_secret_of_a_request(plain_edge, start, tmp_path):
    run = start(plain_edge, "--trace", "0", https=[{"domain": "site.test", "secure": False}])
    port = http_listener(plain_edge)
    plain_edge.control.wait_conns(POOL)
    secret = "hunter2-" + os.urandom(8).hex()
    basic = base64.b64encode(f"me:{secret}".encode()).decode()
    form = f"user=me&password={secret}"
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
    try:
        conn.request("POST", "/login", body=form,
                     headers={"Host": "site.test", "Authorization": f"Basic {basic}",
                              "Cookie": f"QUELT_SESSION={secret}",
                              "Content-Type": "application/x-www-form-urlencoded"})
        resp = conn.getresponse()
        resp.read()
    finally:
        conn.close()
    run.proc.send_signal(signal.SIGINT)
    assert run.wait_exit(10) == 0
    logs = {p.name: p.read_bytes().decode(errors="replace")
            for p in (tmp_path / "cfg").glob("*.log")}
    # The dump is network text: its line breaks are escaped, so it stays one log line.
    assert "[chain] http request dump:\nPOST /login HTTP/1.1\\r\\nHost: site.test\\r\\n" in logs["trace.log"]
    assert (f"[body of {len(form)} bytes, application/x-www-form-urlencoded, not shown]"
            in logs["trace.log"])
    for name, text in logs.items():
        assert secret not in text and basic not in text, name


# A profiled run leaves a CPU and a heap profile that pprof reads.
def test_profile_writes_profiles_the_tools_read(plain_edge, start, tmp_path, quelt_bin):
    folder = tmp_path / "work"
    folder.mkdir()
    run = start(plain_edge, "--profile", cwd=folder,
                https=[{"domain": "site.test", "secure": False}])
    plain_edge.control.wait_conns(POOL)
    port = http_listener(plain_edge)
    # The profiler samples every 10 ms of CPU time: requests for a second give it samples to
    # write (a handful of requests may cost less than one).
    deadline = time.time() + 1.0
    while time.time() < deadline:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
        try:
            conn.request("GET", "/", headers={"Host": "site.test"})
            conn.getresponse().read()
        finally:
            conn.close()
    run.proc.send_signal(signal.SIGINT)
    assert run.wait_exit(10) == 0
    cpu, mem = folder / "cpu.profile", folder / "mem.profile"
    assert cpu.stat().st_size > 0 and mem.stat().st_size > 0
    pprof = subprocess.run(["google-pprof", "--text", quelt_bin, str(cpu)],
                           capture_output=True, text=True, errors="replace", timeout=120)
    assert pprof.returncode == 0, pprof.stderr
    assert pprof.stdout.startswith("Total: "), pprof.stdout[:200]
    heap = subprocess.run(["google-pprof", "--text", quelt_bin, str(mem)],
                          capture_output=True, text=True, errors="replace", timeout=120)
    assert heap.returncode == 0, heap.stderr
    assert "Total: " in heap.stdout, heap.stdout[:200]
    # One profile at the end, none along the way.
    assert sorted(p.name for p in folder.iterdir()) == ["cpu.profile", "mem.profile"]


# ---- a faulty server ------------------------------------------------------------------------

UNREGISTERED = 0x5EED  # a flow id no rule has


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def conn_state(edge, cid):
    return next(c for c in edge.control.state()["conns"] if c["id"] == cid)


def frames_in(edge, cid, conn_id):
    return [f["type"] for f in conn_state(edge, cid)["frames"]
            if f["dir"] == "in" and f["connID"] == conn_id]


def test_server_that_stops_reading_costs_bounded_memory(plain_edge, start):
    flows = 20_000
    run = start(plain_edge)
    cid = plain_edge.control.wait_conns(POOL)[0]["id"]
    time.sleep(0.5)
    before = rss_mb(run.proc.pid)
    # New flows of no rule, each answered with a Close, on a data connection the server no
    # longer reads.
    plain_edge.control.pause(cid)
    plain_edge.control.inject(cid, type=frames.DATA, connID=1, flowID=UNREGISTERED, data=b"x",
                              count=flows, distinct=True, wait=False)
    peak = before
    for _ in range(30):
        time.sleep(0.1)
        peak = max(peak, rss_mb(run.proc.pid))
    print(f"resident memory {before:.1f} MB, {peak:.1f} MB at most while the server did not "
          f"read {flows} frames")
    assert peak - before < 16, f"grew by {peak - before:.1f} MB"
    # Read again, the server gets every answer, and the data connection stays.
    plain_edge.control.pause(cid, paused=False)
    wait_until(lambda: conn_state(plain_edge, cid)["received"].get("Close", 0) >= flows, 60,
               what="the answers")
    after = rss_mb(run.proc.pid)
    print(f"resident memory {after:.1f} MB after the server read them")
    assert after - before < 16, f"grew by {after - before:.1f} MB"
    assert conn_state(plain_edge, cid)["open"]
    assert run.proc.poll() is None


@pytest.mark.parametrize("refused_dial", [False, True], ids=["unknown-flow", "refused-dial"])
def test_flow_answered_by_its_resolver_is_not_resolved_again(plain_edge, start, refused_dial):
    run = start(plain_edge, ports=[{"port": 7201, "destination": "127.0.0.1",
                                    "dstPort": free_port()}])
    cid = plain_edge.control.wait_conns(POOL)[0]["id"]
    run.wait_output("Running TCP services:")
    fid = frames.flow_id("tcp", "", 7201) if refused_dial else UNREGISTERED
    plain_edge.control.inject(cid, type=frames.DATA, connID=77, flowID=fid, data=b"x", count=5)
    # A flow behind them shows when they were all handled.
    plain_edge.control.inject(cid, type=frames.DATA, connID=78, flowID=UNREGISTERED, data=b"x")
    wait_until(lambda: frames_in(plain_edge, cid, 78), 15, what="the answer to the last flow")
    assert frames_in(plain_edge, cid, 77) == (["ConnError", "Close"] if refused_dial
                                               else ["Close"])


def test_data_connection_out_of_step_is_replaced(plain_edge, start):
    start(plain_edge)
    cid = plain_edge.control.wait_conns(POOL)[0]["id"]
    # Stray bytes shift every later frame off its boundary.
    plain_edge.control.inject(cid, raw=b"\xab" * 1000)
    plain_edge.control.inject(cid, type=frames.KEEPALIVE, version=1, count=8)
    wait_until(lambda: not conn_state(plain_edge, cid)["open"], 10,
               what="the data connection to be closed")
    wait_until(lambda: len(plain_edge.control.open_conns()) == POOL, 12,
               what="a new data connection")


# ---- reconnects -----------------------------------------------------------------------------

def test_failed_login_with_one_attempt_stops_at_once(plain_edge, start):
    plain_edge.control.config(refuse_login="tunnel is disabled")
    run = start(plain_edge, "--reconnect-attempts", "1", "--reconnect-wait", "30")
    assert run.wait_exit(10) == 1
    assert run.output() == (f"Connecting to {plain_edge.address}...\n\n"
                            "Error: tunnel is disabled\n"
                            "Tunnel daemon stopped\n")


def test_reconnects_up_to_the_attempt_bound(plain_edge, start):
    plain_edge.control.config(keepalive_api="fail")
    began = time.monotonic()
    run = start(plain_edge, "--reconnect-attempts", "3")
    assert run.wait_exit(20) == 0
    elapsed = time.monotonic() - began
    out = run.output()
    # Each session ends at its first keep-alive; the attempt number starts again at 1 after
    # every session that ran, while the pass counter runs on to the bound.
    assert out.count("session expired\n") == 3
    assert out.count("reconnecting (attempt #1) in 1 seconds...\n") == 2
    assert "attempt #2" not in out
    assert out.endswith("Tunnel daemon stopped\n")
    assert elapsed >= 2, "the wait comes before every pass after the first"
    sessions = plain_edge.control.state()["sessions"]
    assert len(sessions) == 3 and all(s["ended"] == "logout" for s in sessions)


def test_failed_logins_count_attempts_and_wait(plain_edge, start):
    plain_edge.control.config(refuse_login="try later")
    run = start(plain_edge, "--reconnect-attempts", "3")
    assert run.wait_exit(20) == 1
    out = run.output()
    assert out.count("Error: try later\n") == 3
    assert "(attempt #1) in 1 seconds" in out and "(attempt #2) in 1 seconds" in out
    assert "Tunnel connection was severed " in out


def test_reconnect_off_ends_after_the_server_ends_the_session(plain_edge, start):
    plain_edge.control.config(keepalive_api="fail")
    run = start(plain_edge, "--reconnect=false")
    assert run.wait_exit(15) == 1
    out = run.output()
    # The upkeep task may report the refused data connection of the ended session in between.
    assert "session expired\n" in out
    assert out.endswith("Error: client session ended on server-side, terminating...\n"
                        "Tunnel daemon stopped\n")
    assert len(plain_edge.control.state()["sessions"]) == 1


def test_previous_session_is_reported(plain_edge, start, tmp_path):
    first = start(plain_edge, folder=tmp_path / "one")
    plain_edge.control.wait_conns(POOL)
    first.stop()
    second = start(plain_edge, folder=tmp_path / "two")
    second.wait_output("Warning: previously running tunnel session was terminated...\n+")
    out = second.output()
    assert "| Host " in out and "| Client Version " in out and "| v0.14.1 " in out


# ---- process control ------------------------------------------------------------------------

def test_second_instance_is_refused(plain_edge, start, tmp_path):
    first = start(plain_edge)
    plain_edge.control.wait_conns(POOL)
    second = start(plain_edge, config=tmp_path / "cfg" / "config.json")
    assert second.wait_exit(10) == 1
    assert second.output().endswith("Error: an instance of this tunnel is already running.\n")
    assert first.proc.poll() is None
    monitor = json.loads((tmp_path / "cfg" / "config.json").read_text())["monitor"]["port"]
    assert 30000 <= monitor < 50000


# The OS lock says whether an instance runs: some other program that now listens on the port an
# earlier run recorded does not stop `start`, which records a port of its own.
def test_foreign_program_on_the_recorded_monitor_port_is_no_instance(plain_edge, start, tmp_path):
    with socket.socket() as foreign:
        foreign.bind(("127.0.0.1", 0))
        foreign.listen()
        taken = foreign.getsockname()[1]
        run = start(plain_edge, monitor={"port": taken})
        plain_edge.control.wait_conns(POOL)
        assert run.proc.poll() is None, run.output()
        assert "already running" not in run.output()
        monitor = json.loads((tmp_path / "cfg" / "config.json").read_text())["monitor"]["port"]
        assert monitor != taken and 30000 <= monitor < 50000


# A relay whose certificate comes from a CA that this machine does not trust: the error says why
# and where trust comes from.
def test_untrusted_relay_certificate_points_at_the_trust_store(quelt_bin, ca, tmp_path, runs):
    with start_edge(ca_dir=ca.folder, pool_size=POOL, server_keys=(KEY,)) as edge:
        config = write_config(tmp_path / "cfg", edge)
        env = {k: v for k, v in client_env(ca.folder).items() if k != "SSL_CERT_FILE"}
        run = Run(quelt_bin, config, ["--reconnect-attempts", "1"], env, tmp_path / "out.txt")
        runs.append(run)
        assert run.wait_exit(20) == 1
    out = run.output()
    assert out == (
        f"Connecting to {edge.address}...\n\n"
        f'Error: Post "https://{edge.address}/api/v1.0/auth": tls: handshake: certificate verify '
        "failed: unable to get local issuer certificate (the server's certificate is not from a "
        "CA this machine trusts: add that CA to the system trust store, or name its certificate "
        "file in SSL_CERT_FILE)\nTunnel daemon stopped\n"), out


# A managed tunnel with nothing to serve gets a rule for its hostname in memory; the one change to
# config.json is the instance guard's "monitor" record, with or without a hostname.
@pytest.mark.parametrize("hostname", ["me.example.test", ""], ids=["hostname", "no-hostname"])
def test_default_rule_is_never_saved(quelt_bin, ca, tmp_path, runs, hostname):
    folder = tmp_path / "cfg"
    folder.mkdir()
    path = folder / "config.json"
    fields = [("version", "v0.14.1"), ("key", "K"), ("hostname", hostname), ("serverKey", "SK"),
              ("serverHost", "127.0.0.1:1")]
    fields = [(k, v) for k, v in fields if v]
    path.write_text(json.dumps(dict(fields), separators=(",", ":")))
    run = Run(quelt_bin, path, ["--reconnect-attempts", "1"], client_env(ca.folder),
              tmp_path / "out.txt", cwd=tmp_path)
    runs.append(run)

    def monitor():
        try:
            return json.loads(path.read_text()).get("monitor")
        except ValueError:
            return None
    port = wait_until(monitor, 15, what="the monitor record")["port"]
    body = "".join(f'\t"{k}": "{v}",\n' for k, v in fields)
    assert path.read_text() == "{\n" + body + f'\t"monitor": {{\n\t\t"port": {port}\n\t}}\n}}\n'


# A closed terminal (hang-up) ends the tunnel as Ctrl-C does.
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=["int", "term", "hup"])
def test_signal_logs_out_and_exits_zero(plain_edge, start, tmp_path, sig):
    run = start(plain_edge)
    plain_edge.control.wait_conns(POOL)
    run.proc.send_signal(sig)
    began = time.monotonic()
    assert run.wait_exit(10) == 0
    assert time.monotonic() - began >= 1.5, "the client waits 2 s before it ends"
    # start's signal task holds no pool: the upkeep task may still report the ended session.
    out = run.output()
    assert "\n\nShutting down client gracefully...\n" in out
    assert "Tunnel daemon stopped" not in out
    assert plain_edge.control.state()["sessions"][0]["ended"] == "logout"
    assert (tmp_path / "cfg" / "trace.log").exists()


SHUTDOWN = "\nShutting down client gracefully...\n"


def test_hang_up_is_ignored_when_started_to_ignore_it(plain_edge, start):
    run = start(plain_edge, preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    plain_edge.control.wait_conns(POOL)
    run.proc.send_signal(signal.SIGHUP)
    time.sleep(0.5)
    assert run.proc.poll() is None
    assert SHUTDOWN not in run.output()
    run.proc.send_signal(signal.SIGINT)
    assert run.wait_exit(10) == 0


def api_requests(edge, name):
    return [r for r in edge.control.requests() if r["path"] == f"/api/v1.0/{name}"]


# A reply the client gets only after the signal: a failed keep-alive (the run loop would tear the
# session down and log in again) or a refused data connection (the upkeep would report it).
@pytest.mark.parametrize("late", ["keepalive", "pool/connect"])
def test_nothing_runs_on_after_the_shutdown_signal(plain_edge, start, late):
    if late == "keepalive":
        plain_edge.control.override("/api/v1.0/keepalive", delay=0.8,
                                    body={"status": False, "message": "", "error": "expired"})
    else:
        plain_edge.control.override("/api/v1.0/pool/connect", status=403, delay=0.8)
    run = start(plain_edge, "--keepalive", "15")
    wait_until(lambda: api_requests(plain_edge, late), 15, what=f"a {late} request")
    run.proc.send_signal(signal.SIGINT)
    assert run.wait_exit(10) == 0
    out = run.output()
    assert out.endswith(SHUTDOWN), out[out.find(SHUTDOWN):]
    assert len(api_requests(plain_edge, "auth")) == 1
    sessions = plain_edge.control.state()["sessions"]
    assert [s["ended"] for s in sessions] == ["logout"]


@pytest.mark.parametrize("second", [None, signal.SIGINT], ids=["one-signal", "second-signal"])
def test_unanswered_logout_does_not_hold_up_the_shutdown(plain_edge, start, second):
    run = start(plain_edge)
    plain_edge.control.wait_conns(POOL)
    plain_edge.control.override("/api/v1.0/logout", hang=True)
    run.proc.send_signal(signal.SIGTERM)
    wait_until(lambda: api_requests(plain_edge, "logout"), 5, what="the log-out")
    began = time.monotonic()
    if second is None:
        # The log-out is given a few seconds, then the usual 2 s wait.
        assert run.wait_exit(10) == 0
    else:
        run.proc.send_signal(second)
        assert run.wait_exit(2) == 1
        assert time.monotonic() - began < 1.5
    assert run.output().endswith(SHUTDOWN)


def test_console_gone_and_sigpipe_leave_the_tunnel_running(quelt_bin, plain_edge, ca,
                                                           tmp_path):
    config = write_config(tmp_path / "cfg", plain_edge)
    proc = subprocess.Popen([quelt_bin, "--config", str(config), "start"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            env=client_env(ca.folder), cwd=tmp_path)
    try:
        assert proc.stdout.readline().startswith(b"Connecting to ")
        conns = plain_edge.control.wait_conns(POOL)
        proc.stdout.close()  # nobody reads the console any more
        proc.send_signal(signal.SIGPIPE)
        time.sleep(0.3)
        assert proc.poll() is None
        # A refused data connection is reported on the console, then the client logs out.
        plain_edge.control.config(refuse_pool=True)
        plain_edge.control.drop(conns[0]["id"])
        wait_until(lambda: plain_edge.control.state()["sessions"][0]["ended"] == "logout", 15,
                   what="the log-out after the console line")
        assert proc.poll() is None
    finally:
        proc.kill()
        proc.wait(timeout=5)


def test_profile_files_are_written(plain_edge, start, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    run = start(plain_edge, "--profile", cwd=work)
    plain_edge.control.wait_conns(POOL)
    run.proc.send_signal(signal.SIGINT)
    assert run.wait_exit(10) == 0
    assert (work / "cpu.profile").exists() and (work / "mem.profile").exists()
