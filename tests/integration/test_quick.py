"""The quick tunnels `http`, `tcp` and `inspect` against the fake edge, the inspector's page in a
headless Chromium, and the connectivity checks of `check` and of `start` against fake DNS."""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys

import pytest

from fakes import client_env, start_doh, start_edge, wait_until
from test_access import browser  # noqa: F401  (fixture)
from test_start import Run, ca, echo_server, fetch, free_port, upstream  # noqa: F401


sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
from fake_dns import start_dns  # noqa: E402

KEY = "test-key"
HOST = "quick.tunnel.test"
POOL = 2


@pytest.fixture
def edge(ca):  # noqa: F811
    with start_edge(tls=False, ca_dir=ca.folder, pool_size=POOL, server_keys=(KEY,)) as fake:
        yield fake


def write_config(folder, edge, **extra):
    """A service-managed configuration (no relay-server certificates) with rules of its own,
    which the quick tunnels must neither use nor change."""
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / "config.json"
    config = {"version": "v0.14.1", "testing": True, "key": "account-key", "hostname": HOST,
              "serverHost": edge.address, "serverKey": KEY,
              "https": [{"domain": "stored.test", "destination": "127.0.0.1", "port": 9}],
              **extra}
    path.write_text(json.dumps(config))
    return path


class Quick(Run):
    """One quick-tunnel process; `args` start with the command."""

    def __init__(self, quelt_bin, config, args, env, out_path):
        super().__init__(quelt_bin, config, args, env, out_path, command=None)

    def wait_match(self, pattern, timeout=15.0):
        return wait_until(lambda: re.search(pattern, self.output()), timeout, what=pattern)

    def interrupt(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)
        return self.wait_exit(10)


@pytest.fixture
def quick(quelt_bin, ca, tmp_path):  # noqa: F811
    started = []

    def run(edge, *args, config=None, env=None):
        config = config or write_config(tmp_path / "cfg", edge)
        proc = Quick(quelt_bin, config, args, env or client_env(ca.folder),
                     tmp_path / f"out-{len(started)}.txt")
        started.append(proc)
        return proc
    yield run
    for proc in started:
        proc.stop()


def site_port(edge, domain=HOST):
    port = wait_until(lambda: edge.control.listener_port(domain, 80), 15, what="the listener")
    edge.control.wait_conns(POOL)
    return port


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except FileNotFoundError:
        return False


# A closed terminal (hang-up) ends the tunnel and its child as Ctrl-C does.
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGHUP], ids=["int", "hup"])
def test_http_publishes_the_local_service_and_kills_its_child(edge, quick, upstream, tmp_path,  # noqa: F811
                                                              sig):
    up_port, folder = upstream
    config = write_config(tmp_path / "cfg", edge)
    before = config.read_bytes()
    run = quick(edge, "http", str(up_port), "--redirect=false", "--exec",
                f"{shutil.which('sleep')} 60", config=config)
    pid = int(run.wait_match(r"Created child process '.*sleep 60' with PID \((\d+)\)\n\n").group(1))
    port = site_port(edge)
    assert fetch(port, "/small.bin", host=HOST) == (200, (folder / "small.bin").read_bytes())
    assert edge.control.listener_port("stored.test", 80) is None
    assert alive(pid)

    assert run.interrupt(sig) == 0
    assert "\nShutting down client gracefully...\n" in run.output()
    assert not alive(pid)
    assert config.read_bytes() == before
    assert edge.control.state()["sessions"][0]["ended"] == "logout"


def test_tcp_allocates_a_port_and_forwards_it(edge, quick, echo_server, tmp_path):  # noqa: F811
    config = write_config(tmp_path / "cfg", edge)
    stored = json.loads(config.read_text())
    run = quick(edge, "tcp", str(echo_server), config=config)
    public = int(run.wait_match(r"Allocated port (\d+) to forward traffic\n\n").group(1))
    run.wait_match(r"Endpoints:\n  Hostname: quick\.tunnel\.test\n  Server: 127\.0\.0\.1:\d+\n")
    port = wait_until(lambda: edge.control.listener_port("", public), 15, what="listener")
    edge.control.wait_conns(POOL)
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(b"through the tunnel")
        assert sock.recv(100) == b"through the tunnel"

    assert run.interrupt() == 0
    # Only the allocated port is stored; the forwarding itself is not.
    saved = json.loads(config.read_text())
    assert saved.pop("ports") == [{"port": public, "destination": "", "dstPort": 0}]
    rule = stored.pop("https")[0]
    kept = saved.pop("https")[0]
    assert {k: kept.get(k) for k in rule} == rule
    assert {k: v for k, v in saved.items() if k != "version"} == \
        {k: v for k, v in stored.items() if k != "version"}


@pytest.mark.parametrize("args, message", [
    (["http", "8080", "--upstream-url", "https://127.0.0.1:8443"],
     "Error: use <port> argument or --upstream-url\n"),
    (["http", "--webroot", ".", "--default-doc", "404.html"],
     "Error: error document should begin with / and represent a path into the webroot\n"),
    (["http"], "Error: command requires a valid port, a valid webroot, or both.\n"),
])
def test_http_argument_checks(edge, quick, args, message):
    run = quick(edge, *args)
    assert run.proc.wait(timeout=10) == 1
    assert message in run.output()


@pytest.mark.parametrize("args, message", [
    (["http", "--upstream-url", "file:///etc/passwd"],
     'Error: invalid upstream URL "file:///etc/passwd": unsupported protocol scheme "file"\n'),
    (["http", "8080", "--host-header", "a.test\r\nX-Injected: 1"],
     'Error: host header "a.test\\r\\nX-Injected: 1" cannot hold line breaks or NUL characters\n'),
    (["inspect", "8080", "--destination", "127.0.0.1\n"],
     'Error: destination "127.0.0.1\\n" cannot hold line breaks or NUL characters\n'),
    (["tcp", "8080", "--destination", "127.0.0.1\n"],
     'Error: destination "127.0.0.1\\n" cannot hold line breaks or NUL characters\n'),
])
def test_quick_tunnels_refuse_values_that_cannot_work(edge, quick, args, message):
    run = quick(edge, *args)
    assert run.proc.wait(timeout=10) == 1
    assert run.output().endswith(message)
    # Nothing was started or allocated for it.
    assert edge.control.state()["sessions"] == []


@pytest.mark.parametrize("command", ["http", "inspect"])
def test_quick_sites_keep_to_the_policy(edge, quick, tmp_path, command):
    config = write_config(tmp_path / "cfg", edge)
    (tmp_path / "cfg" / "policy.json").write_text(
        json.dumps({"ports": {"blocked": [8081]}, "destinations": {}}))
    run = quick(edge, command, "8081", config=config)
    assert run.proc.wait(timeout=10) == 1
    assert "\nWarning: destination port violates policy, exiting...\n" in run.output()
    assert edge.control.state()["sessions"] == []


@pytest.mark.parametrize("args", [["http", "8081", "--destination", "0x7f.1"],
                                  ["http", "--upstream-url", "http://2130706433:8081/"],
                                  ["inspect", "8081", "--destination", "[::ffff:127.0.0.1]"],
                                  ["tcp", "8081", "--destination", "127.1"]])
def test_quick_tunnels_refuse_other_spellings_of_a_blocked_address(edge, quick, tmp_path, args):
    config = write_config(tmp_path / "cfg", edge)
    (tmp_path / "cfg" / "policy.json").write_text(
        json.dumps({"ports": {}, "destinations": {"blocked": ["127.0.0.1"]}}))
    run = quick(edge, *args, config=config)
    assert run.proc.wait(timeout=10) == 1
    assert "\nWarning: traffic destination violates policy, exiting...\n" in run.output()
    if args[0] != "tcp":  # a tcp tunnel allocates its port first
        assert edge.control.state()["sessions"] == []


# The token of the inspector on each port, as its printed address gave it.
TOKENS = {}


def inspector_url(run):
    """The inspector's port; its token is kept in TOKENS for `get`."""
    found = run.wait_match(
        r"\nInspector is running: http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{48})\n\n")
    port = int(found.group(1))
    TOKENS[port] = found.group(2)
    return port


def get(port, path, headers=None, token=True):
    """A request as the inspector page makes it, the token in its header."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    extra = {"X-Inspector-Token": TOKENS[port]} if token else {}
    try:
        conn.request("GET", path, headers={"Host": f"127.0.0.1:{port}", **extra, **(headers or {})})
        resp = conn.getresponse()
        return resp, resp.read()
    finally:
        conn.close()


def test_inspector_serves_its_page_to_this_machine_only(edge, quick, upstream, tmp_path):  # noqa: F811
    up_port, _ = upstream
    config = write_config(tmp_path / "cfg", edge)
    before = config.read_bytes()
    run = quick(edge, "inspect", str(up_port), "--redirect=false", config=config)
    port = inspector_url(run)
    assert fetch(site_port(edge), "/small.bin", host=HOST)[0] == 200
    folder = tmp_path / "cfg" / "inspector"
    wait_until(lambda: list((folder / "response").glob("*.response")), 10, what="a capture")
    assert [p.stat().st_mode & 0o777 for p in (folder, folder / "requests")] == [0o700, 0o700]
    assert all(p.stat().st_mode & 0o777 == 0o600 for p in (folder / "requests").iterdir())

    resp, page = get(port, "/favicon.ico")
    assert resp.status == 200 and b"<title>Inspector</title>" in page
    assert resp.getheader("X-Content-Type-Options") == "nosniff"
    assert "script-src 'nonce-" in resp.getheader("Content-Security-Policy")
    assert get(port, "/request?id=zz")[0].status == 404
    assert get(port, "/response?id=" + "0" * 32)[0].status == 404
    # Another site's page, or a name that rebinds to loopback, gets nothing.
    assert get(port, "/", {"Host": f"evil.test:{port}"})[0].status == 403
    assert get(port, "/", {"Origin": "http://evil.test"})[0].status == 403

    assert run.interrupt() == 0
    assert sorted(p.name for p in folder.iterdir()) == []
    assert config.read_bytes() == before


# ---- the page in a real browser ------------------------------------------------------------

ARTIFACTS = os.path.join(os.path.dirname(__file__), "..", "..", "build", "test-artifacts")


def test_inspector_page_lists_opens_and_replays_live(edge, quick, upstream, browser):  # noqa: F811
    from selenium.webdriver.common.by import By
    up_port, folder = upstream
    run = quick(edge, "inspect", str(up_port), "--redirect=false")
    port = inspector_url(run)
    site = site_port(edge)
    browser.set_window_size(1280, 900)  # the side menu hides on narrow screens
    browser.get(f"http://127.0.0.1:{port}/?token={TOKENS[port]}")
    assert browser.title == "Inspector"

    def rows():
        return browser.find_elements(By.CSS_SELECTOR, "#requests tbody tr")

    assert fetch(site, "/small.bin", host=HOST)[0] == 200
    wait_until(lambda: len(rows()) == 1, 10, what="the row of the first request")
    hostile = "/<img src=x onerror=window.pwned=1>"
    fetch(site, "/%3Cimg%20src=x%20onerror=window.pwned=1%3E", host=HOST)
    wait_until(lambda: len(rows()) == 2, 10, what="the row of the second request")
    assert rows()[0].find_element(By.CSS_SELECTOR, ".line").text == "GET " + hostile
    assert rows()[0].find_element(By.CSS_SELECTOR, ".status").text == "404"

    rows()[0].click()
    wait_until(lambda: "404" in browser.find_element(By.ID, "response").text, 10,
               what="the response")
    assert browser.find_element(By.ID, "request").text.startswith(
        "GET /%3Cimg%20src=x%20onerror=window.pwned=1%3E HTTP/1.1")
    assert browser.execute_script("return window.pwned") is None

    rows()[1].click()
    wait_until(lambda: "HTTP/1.1 200 OK" in browser.find_element(By.ID, "response").text, 10,
               what="the first response")
    browser.find_element(By.ID, "replay").click()
    wait_until(lambda: len(rows()) == 3, 10, what="the replayed request")
    assert rows()[0].find_element(By.CSS_SELECTOR, ".line").text == "GET /small.bin"
    replays = list((folder.parent / "cfg" / "inspector" / "response").glob("*.response-replay"))
    assert len(replays) == 1 and replays[0].read_bytes().startswith(b"HTTP/1.1 200 OK\r\n")
    # The page sent its token itself: the browser holds nothing that it would send to another
    # server of this machine.
    assert browser.get_cookies() == []

    # Filtering by tuple keeps the rows of that tuple.
    options = browser.find_elements(By.CSS_SELECTOR, "#tuples option")
    assert [o.text for o in options] == ["--", f"tcp:{HOST}:80"]
    options[1].click()
    assert len(rows()) == 3
    assert browser.execute_script("return window.pwned") is None
    os.makedirs(ARTIFACTS, exist_ok=True)
    browser.save_screenshot(os.path.join(ARTIFACTS, "inspector.png"))


# ---- connectivity checks ---------------------------------------------------------------------

def test_check_rows_through_doh_and_the_local_resolver(quelt_bin, ca, edge, tmp_path):  # noqa: F811
    # The server's name is known to the DNS-over-HTTPS resolver only.
    with start_doh(ca_dir=ca.folder, records={"edge.test": {"A": ["127.0.0.1"]}}) as doh:
        folder = tmp_path / "cfg"
        folder.mkdir()
        config = folder / "config.json"
        config.write_text(json.dumps({"version": "v0.14.1", "unmanaged": True, "testing": True,
                                      "hostname": HOST, "serverKey": KEY,
                                      "serverHost": f"edge.test:{edge.port}"}))
        env = client_env(ca.folder, QUELT_DOH_SERVER=doh.address, QUELT_DOH_NAME="doh.test")
        out = subprocess.run([quelt_bin, "--config", str(config), "check"], env=env,
                             capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stdout + out.stderr
    rows = [[c.strip() for c in line.strip("|").split("|")]
            for line in out.stdout.splitlines() if line.startswith("|")]
    server = f"edge.test:{edge.port}"
    assert [(r[0], r[2]) for r in rows[1:] if r[2] == "Passed"] == [
        ("DNS lookup edge.test (DOH)", "Passed"), (f"Connect to {server} (DOH)", "Passed"),
        (f"Authenticate on {server} (DOH)", "Passed")]
    assert [r[0] for r in rows[1:]] == [
        "DNS lookup edge.test (DOH)", "DNS lookup edge.test (local)",
        f"Connect to {server} (DOH)", f"Connect to {server} (local)",
        f"Authenticate on {server} (DOH)", f"Authenticate on {server} (local)"]
    assert rows[1][3] == "127.0.0.1"
    assert "edge.test" in rows[2][2] and rows[2][2] != "Passed"


def test_start_warns_about_domains_that_miss_the_server(quelt_bin, ca, edge, tmp_path):  # noqa: F811
    records = {"example.co.uk": {"NS": ["ns1.example.co.uk"]},
               "ns1.example.co.uk": {"A": ["127.0.0.1"]},
               "shop.example.co.uk": {"A": ["192.0.2.7", "192.0.2.8"]},
               "ok.example.co.uk": {"A": ["127.0.0.1"]}}
    with start_dns(records, truncate=True) as (dns, address):
        folder = tmp_path / "cfg"
        folder.mkdir()
        config = folder / "config.json"
        rules = [{"domain": d, "secure": True, "useLetsEnc": True}
                 for d in ("shop.example.co.uk", "ok.example.co.uk")]
        rules.append({"domain": "plain.example.org", "destination": "127.0.0.1", "port": 9})
        config.write_text(json.dumps({"version": "v0.14.1", "unmanaged": True, "testing": True,
                                      "hostname": HOST, "serverKey": KEY,
                                      "serverHost": edge.address, "https": rules}))
        dead = f"https://127.0.0.1:{free_port()}/directory"
        env = client_env(ca.folder, QUELT_DNS_SERVER=address, QUELT_ACME_CA=dead,
                         QUELT_ACME_TEST_CA=dead)
        proc = subprocess.Popen([quelt_bin, "--config", str(config), "start",
                                 "--reconnect-wait", "1"], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
        try:
            edge.control.wait_conns(1)
        finally:
            proc.send_signal(signal.SIGINT)
            out = proc.communicate(timeout=15)[0]
    assert ("Warning: HTTP/S rules for these domains (using Let's Encrypt) are not correctly "
            "setup:\n") in out
    warning = out.split("are not correctly setup:\n", 1)[1].split("\n\n", 1)[0]
    table = [[c.strip() for c in line.strip("|").split("|")]
             for line in warning.splitlines() if line.startswith("|")]
    assert table == [["Domain", "Current Addresses", "Expected"],
                     ["shop.example.co.uk", "192.0.2.7, 192.0.2.8", "127.0.0.1"]]
    asked = {(name, kind) for transport, name, kind in dns.questions if transport == "tcp"}
    assert ("example.co.uk", "NS") in asked and ("shop.example.co.uk", "A") in asked
    assert not any(name == "plain.example.org" for _, name, _ in dns.questions)
