"""The service web-API client, the server API client with its data connections, and the hub
session, driven through tests/drivers/api_driver against the fakes."""
import json
import os
import pathlib
import select
import subprocess
import time

import pytest

from fakes import client_env, make_test_ca, start_doh, start_edge, start_service

ROOT = pathlib.Path(__file__).resolve().parents[2]
NULL_BODY = "null\n"


@pytest.fixture(scope="session")
def driver():
    path = os.environ.get("QUELT_API_DRIVER") or str(ROOT / "build" / "tests" / "api_driver")
    assert os.path.exists(path), f"api_driver not built: {path}"
    return path


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return make_test_ca(tmp_path_factory.mktemp("ca"))


@pytest.fixture
def edge(ca):
    with start_edge(ca_dir=ca.folder, pool_size=2, tokens=("reg-token",)) as fake:
        yield fake


@pytest.fixture
def service(ca):
    account = {"email": "ada@example.test", "password": "pw", "apiKey": "acct-key",
               "hostname": "ada.tunnel.test", "tunnelID": "00112233445566778899aabbccddeeff"}
    quota = {"email": "full@example.test", "password": "pw", "apiKey": "full-key",
             "maxTunnels": True}
    args = ["--account", json.dumps(account), "--account", json.dumps(quota)]
    with start_service(ca_dir=ca.folder, extra_args=args) as fake:
        yield fake


def run_driver(driver, env, *args, timeout=120):
    """All JSON lines the driver prints, in order."""
    out = subprocess.run([driver, *map(str, args)], env=env, capture_output=True, timeout=timeout,
                         check=False)
    lines = [json.loads(line) for line in out.stdout.decode().splitlines() if line.strip()]
    assert lines, out.stderr.decode()
    assert out.returncode == 0, (out.returncode, out.stderr.decode(), lines)
    return [line for line in lines if "call" in line]


def hub(driver, env, url, *calls, timeout=120):
    """Calls given as (name, argument) pairs on one client; returns one line per call."""
    args = []
    for name, arg in calls:
        args += [name, json.dumps(arg)]
    return run_driver(driver, env, "hub", url, *args, timeout=timeout)


def svc(driver, env, fake, *calls, scheme="https", host="127.0.0.1", port=None):
    if env.get("QUELT_SERVICE_URL") == os.environ.get("QUELT_SERVICE_URL"):
        # The suite's default service URL would replace the address under test.
        env = {k: v for k, v in env.items() if k != "QUELT_SERVICE_URL"}
    args = []
    for name, arg in calls:
        args += [name, json.dumps(arg)]
    lines = run_driver(driver, env, "service", scheme, host, port or fake.port, *args)
    assert lines[0]["ok"], lines[0]
    return {line["call"]: line for line in lines[2:]}, lines[1]["reply"]


def header(record, name):
    return [v for k, v in record["headers"] if k.lower() == name.lower()]


AUTH = {"key": "test-key", "version": "v9.9.9", "os": "linux", "arch": "amd64", "updated": False}


# ---- server API --------------------------------------------------------------------------------

def test_login_sends_exact_bodies_and_carries_the_session(driver, ca, edge):
    env = client_env(ca.folder)
    auth, ka, out = hub(driver, env, edge.url, ("auth", AUTH), ("keepalive", None),
                        ("logout", None))
    assert auth["ok"] and auth["reply"]["poolSize"] == 2 and auth["reply"]["previous"] is None
    assert ka["ok"] and out["ok"]

    login = edge.control.requests("/api/v1.0/auth")[0]
    assert login["method"] == "POST"
    assert login["body"] == ('{"key":"test-key","version":"v9.9.9","os":"linux","arch":"amd64",'
                             '"updated":false}\n')
    for record in edge.control.requests("/api/v1.0/keepalive") + \
            edge.control.requests("/api/v1.0/logout"):
        assert record["method"] == "GET"
        assert record["body"] == NULL_BODY
        assert header(record, "Content-Length") == ["5"]
        assert header(record, "Accept") == ["application/json"]
        assert header(record, "Content-Type") == ["application/json"]
        assert any(c.startswith("hub_session=") for c in header(record, "Cookie"))
    assert edge.control.state()["sessions"][0]["ended"] == "logout"


def test_second_login_reports_the_previous_session(driver, ca, edge):
    env = client_env(ca.folder)
    hub(driver, env, edge.url, ("auth", AUTH))
    (second,) = hub(driver, env, edge.url, ("auth", AUTH))
    previous = second["reply"]["previous"]
    assert previous["client"] == {"Version": "v9.9.9", "OS": "linux", "Arch": "amd64"}
    assert previous["uptime"] > 0


@pytest.mark.parametrize("refusal, expected", [
    ("invalid authentication key", "invalid authentication key"),
    ("", "refused by the server without a message"),
])
def test_refused_login_keeps_the_reply_and_the_servers_text(driver, ca, edge, refusal, expected):
    edge.control.config(refuse_login=refusal)
    (auth,) = hub(driver, client_env(ca.folder), edge.url, ("auth", AUTH))
    assert not auth["ok"]
    assert expected in auth["error"]
    if refusal:
        assert auth["error"] == refusal
    assert auth["reply"]["status"] is False


def test_every_server_call_with_its_json(driver, ca, edge):
    env = client_env(ca.folder)
    edge.control.config(refuse_domains={"no.test": {"message": "verify the domain",
                                                   "domainUnverified": True}},
                        releases=[{"version": "v2.0.0", "os": "linux", "arch": "x86-64",
                                   "fileSize": 10, "hash": "ab", "url": "https://dl.test/q"}])
    rule = {"domain": "a.test", "secure": True, "destination": "127.0.0.1", "port": 8080}
    lines = hub(driver, env, edge.url,
                ("register", {"token": "reg-token", "id": "", "hostname": "", "name": "box"}),
                ("register", {"token": "wrong", "id": "", "hostname": "", "name": "box"}),
                ("register", None),
                ("auth", AUTH),
                ("edit", {"name": "renamed", "hostname": "r.test"}),
                ("make_relay", {"https": [rule, {"domain": "no.test", "secure": False}],
                                "ports": [{"port": 20000, "destination": "127.0.0.1",
                                           "dstPort": 22}]}),
                ("allocate", None),
                ("release", {"port": 20000}),
                ("release", {"port": 20000}),
                ("drop_relay", {"https": [rule]}),
                ("releases", None),
                ("delete_key", {"key": "nope"}))
    reg, bad_reg, nil_reg, auth, edit, make, alloc, rel, rel_again, drop, releases, delete = lines

    assert reg["ok"] and reg["reply"]["hostname"] == "box.relay.test" and reg["reply"]["key"]
    assert bad_reg["error"] == "invalid registration token" and bad_reg["reply"]["status"] is False
    assert nil_reg["error"] == "invalid (nil) register request argument" and not nil_reg["reply"]
    assert len(edge.control.requests("/api/v1.0/register")) == 2
    assert auth["ok"]

    assert edit["ok"]
    assert edge.control.requests("/api/v1.0/tunnel/edit")[0]["json"] == {"Name": "renamed",
                                                                        "hostname": "r.test"}

    assert make["ok"]
    sent = edge.control.requests("/api/v1.0/relay/make")[0]["json"]
    assert sent["portmaps"] is None and sent["https"][0]["domain"] == "a.test"
    https = make["reply"]["https"]
    assert [h["status"] for h in https] == [True, False]
    assert https[1]["domainUnverified"] and https[1]["message"] == "verify the domain"
    assert make["reply"]["ports"][0] == {"port": 20000, "status": True, "message": ""}

    assert alloc["ok"] and alloc["reply"]["port"] == 20000
    assert rel["ok"] and rel["reply"]["status"] is True
    # Port replies are not judged: the caller reads "status" itself.
    assert rel_again["ok"] and rel_again["reply"]["status"] is False
    assert rel_again["reply"]["error"] == "port not allocated"
    assert drop["ok"] and drop["reply"]["https"][0]["status"]

    assert releases["ok"] and releases["reply"][0]["version"] == "v2.0.0"
    assert releases["reply"][0]["fileSize"] == 10

    assert delete["error"] == "key not found" and delete["reply"]["status"] is False
    assert edge.control.requests("/api/v1.0/key/delete")[0]["body"] == (
        '{"key":"nope","version":"","os":"","arch":"","updated":false}\n')


# ---- data connections --------------------------------------------------------------------------

def test_pool_connections_carry_frames_both_ways(driver, ca, edge):
    env = client_env(ca.folder)
    args = ["hub", edge.url, "auth", json.dumps(AUTH),
            "pool", json.dumps({"count": 2, "echo": 2, "bytes": 4 + 10240, "hold_ms": 15000})]
    proc = subprocess.Popen([driver, *args], env=env, stdout=subprocess.PIPE)
    try:
        lines = []
        deadline = time.monotonic() + 30
        while not any(line.get("event") == "connected" for line in lines):
            assert time.monotonic() < deadline, lines
            ready, _, _ = select.select([proc.stdout], [], [], 1)
            if ready:
                lines.append(json.loads(proc.stdout.readline()))
        conns = edge.control.wait_conns(2)
        assert len(conns) == 2
        # One flow per data connection (the fake takes them in turn); the second carries more
        # than one frame's payload each way.
        payloads = [b"ping", bytes(range(256)) * 40]
        flows = [edge.control.open_flow(host="site.test", port=80, data=p) for p in payloads]
        for flow, payload in zip(flows, payloads):
            assert edge.control.recv(flow, size=len(payload))["data"] == payload
        out, _ = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    pool = json.loads(out.decode().splitlines()[-1])
    assert pool["ok"] and pool["opened"] == 2 and pool["poolSize"] == 2 and pool["flows"] == 2
    assert pool["echoedBytes"] == sum(map(len, payloads))
    for conn in edge.control.state()["conns"]:
        # The pool's keep-alive went out at once and the server's answer came back.
        assert conn["received"]["KeepAlive"] >= 1 and conn["sent"]["KeepAlive"] >= 1
        assert conn["received"]["Data"] >= 1
        assert not conn["violations"] and not conn["badFrames"]


def test_refused_data_connection_is_the_pool_sentinel(driver, ca, edge):
    env = client_env(ca.folder)
    _, pool = hub(driver, env, edge.url, ("auth", AUTH),
                  ("pool", {"count": 3, "hold_ms": 3000}))
    assert pool["opened"] == 2
    assert pool["error"] == "could not establish data connection for pool"
    assert pool["maxPoolConnErr"] is True
    # Without a session the server refuses too; the refusal closes the connection.
    (nosession,) = hub(driver, env, edge.url, ("pool", {"count": 1}))
    assert nosession["maxPoolConnErr"] and nosession["opened"] == 0


def test_names_resolve_over_dns_over_https(driver, ca):
    records = {"edge.test": {"A": ["127.0.0.1"]}}
    with start_doh(ca_dir=ca.folder, records=records) as doh, \
            start_edge(ca_dir=ca.folder, names=("edge.test",)) as edge:
        env = client_env(ca.folder, QUELT_DOH_SERVER=doh.address, QUELT_DOH_NAME="doh.test")
        url = f"https://edge.test:{edge.port}"
        auth, pool = run_driver(driver, env, "hub", url, "--doh", "auth", json.dumps(AUTH),
                                "pool", json.dumps({"count": 1, "hold_ms": 2000}))
        assert auth["ok"], auth
        assert pool["ok"] and pool["opened"] == 1, pool
        assert sum(doh.control.state()["queriesPerConnection"]) >= 2


# ---- hub session -------------------------------------------------------------------------------

def write_config(tmp_path, edge, key="test-key"):
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"version": "v1.0.0", "serverHost": edge.address,
                                "serverKey": key, "testing": edge.scheme == "http"}))
    return path


def test_hub_session_made_once_under_concurrent_callers(driver, ca, edge, tmp_path):
    lines = run_driver(driver, client_env(ca.folder), "session", write_config(tmp_path, edge), 8,
                       "close")
    calls = [line for line in lines if line["call"] == "GetTunService"]
    assert len(calls) == 8 and all(c["ok"] for c in calls)
    assert {c["client"] for c in calls} == {0}
    assert sum(1 for c in calls if c["auth"]) == 1
    summary = next(line for line in lines if line["call"] == "summary")
    assert summary["clients"] == 1 and summary["maxPool"] == 2
    assert len(edge.control.requests("/api/v1.0/auth")) == 1
    login = edge.control.requests("/api/v1.0/auth")[0]["json"]
    assert login == {"key": "test-key", "version": "v1.0.0", "os": "linux", "arch": "amd64",
                     "updated": False}
    assert len(edge.control.requests("/api/v1.0/logout")) == 1


def test_hub_session_refused_login(driver, ca, edge, tmp_path):
    lines = run_driver(driver, client_env(ca.folder), "session",
                       write_config(tmp_path, edge, key="wrong-key"), 3)
    calls = [line for line in lines if line["call"] == "GetTunService"]
    assert all(c["error"] == "invalid authentication key" for c in calls)
    assert all("client" not in c and c["auth"]["status"] is False for c in calls)
    # Each caller found no session and tried again.
    assert len(edge.control.requests("/api/v1.0/auth")) == 3


def test_hub_session_over_plain_http(driver, ca, tmp_path):
    with start_edge(tls=False) as plain:
        lines = run_driver(driver, client_env(ca.folder), "session",
                           write_config(tmp_path, plain), 1)
        assert lines[0]["ok"], lines


# ---- bad replies -------------------------------------------------------------------------------

HUGE = '{"status":true,"message":"' + "x" * (33 << 20) + '"}'


@pytest.mark.parametrize("override, expected", [
    ({"status": 502, "raw": "<html>bad gateway</html>"}, "invalid JSON"),
    ({"status": 200, "raw": '{"status": true, "mess'}, "unexpected end of JSON input"),
    ({"status": 200, "raw": ""}, "unexpected end of JSON input"),
    ({"status": 200, "body": {"status": "yes"}}, '"status"'),
    ({"status": 200, "body": {"status": False, "message": "", "error": "session expired"}},
     "session expired"),
    ({"status": 200, "body": {"status": False}}, "refused by the server without a message"),
    ({"status": 500, "body": {"status": False, "error": "internal trouble"}}, "internal trouble"),
    ({"status": 200, "raw": HUGE}, "too large"),
], ids=["not-json", "truncated", "empty", "wrong-type", "false-with-text", "false-no-text",
        "http-error-json", "huge"])
def test_bad_replies_give_clear_errors(driver, ca, edge, override, expected):
    edge.control.override("/api/v1.0/keepalive", **override)
    _, ka = hub(driver, client_env(ca.folder), edge.url, ("auth", AUTH), ("keepalive", None))
    assert not ka["ok"]
    assert expected in ka["error"], ka["error"]
    if override.get("body", {}).get("error"):
        assert ka["error"] == override["body"]["error"]


def test_server_that_never_answers_times_out(driver, ca, edge):
    edge.control.config(keepalive_api="hang")
    started = time.monotonic()
    _, ka = hub(driver, client_env(ca.folder), edge.url, ("auth", AUTH), ("keepalive", None))
    assert not ka["ok"] and "timeout" in ka["error"]
    assert 25 < time.monotonic() - started < 60


def test_tls_with_wrong_name_or_untrusted_ca_fails(driver, ca, tmp_path):
    cert, key = ca.issue("other-name", ("other.test",))
    with start_edge(tls=False, extra_args=["--cert", str(cert), "--key", str(key)]) as wrong:
        (auth,) = hub(driver, client_env(ca.folder), wrong.url, ("auth", AUTH))
        assert not auth["ok"] and "certificate" in auth["error"].lower(), auth
    stranger = make_test_ca(tmp_path / "stranger")
    with start_edge(ca_dir=ca.folder) as edge:
        (auth,) = hub(driver, client_env(stranger.folder), edge.url, ("auth", AUTH))
        assert not auth["ok"] and "certificate" in auth["error"].lower(), auth
        (pool,) = hub(driver, client_env(stranger.folder), edge.url, ("pool", {"count": 1}))
        assert "certificate" in pool["error"].lower() and not pool["maxPoolConnErr"]
        assert not edge.control.requests()


# ---- service web API ---------------------------------------------------------------------------

def test_service_calls_with_their_json(driver, ca, service):
    env = client_env(ca.folder)
    server = service.control.add_server("eu1", "eu", "edge.test:443", "srv-key")["server"]
    calls, address = svc(driver, env, service,
                         ("ping", None),
                         ("identauth", {"token": "a/b?c"}),
                         ("login", {"email": "ada@example.test", "password": "bad"}),
                         ("login", {"email": "full@example.test", "password": "pw"}),
                         ("auth", {"key": "acct-key"}),
                         ("edit", {"name": "renamed"}),
                         ("shutdown", {"remove": True}),
                         ("servers", {"debug": True}),
                         ("join", {"serverID": server["ID"]}),
                         ("releases", None))
    assert address == f"https://127.0.0.1:{service.port}"
    assert calls["ping"]["ok"]
    ident = calls["identauth"]
    assert ident["error"] == "invalid identification token" and ident["reply"]["status"] is False
    assert service.control.requests()[1]["path"] == "/api/v1.0/client/identauth/a%2Fb%3Fc"
    assert calls["auth"]["ok"] and calls["edit"]["ok"] and calls["shutdown"]["ok"]
    servers = calls["servers"]["reply"]
    assert servers[0]["Hostname"] == "eu1" and servers[0]["ID"] == server["ID"]
    assert calls["join"]["reply"]["serverHost"] == "edge.test:443"
    assert calls["join"]["reply"]["serverKey"] == "srv-key"
    assert calls["releases"]["ok"] and calls["releases"]["reply"] == []

    state = service.control.state()
    assert state["edits"][0]["name"] == "renamed" and state["edits"][0]["key"] == "acct-key"
    assert state["shutdowns"][0]["remove"] is True
    assert state["joins"][0]["serverID"] == server["ID"]
    (listing,) = service.control.requests("/api/v1.0/server")
    assert listing["query"] == "debug=true"
    for record in service.control.requests():
        if record["method"] == "GET":
            assert record["body"] == NULL_BODY and header(record, "Content-Length") == ["5"]


def test_service_login_refusals_keep_the_reply(driver, ca, service):
    env = client_env(ca.folder)
    calls, _ = svc(driver, env, service,
                   ("login", {"email": "full@example.test", "password": "pw"}),
                   ("edit", {"name": "x"}))
    login = calls["login"]
    assert login["error"] == "quota reached"
    assert login["reply"]["maxTunnels"] is True and login["reply"]["maxBandwidth"] is False
    # No session was opened, so the service refuses the next call with its text.
    assert calls["edit"]["error"] == "session not found"


def test_browser_identification_completes(driver, ca, service):
    env = client_env(ca.folder)
    calls, _ = svc(driver, env, service, ("init_client", None))
    token = calls["init_client"]["reply"]["value"]
    assert calls["init_client"]["reply"]["identUrl"].endswith(token)
    pending, _ = svc(driver, env, service, ("identauth", {"token": token}))
    assert pending["identauth"]["error"] == "identification pending"
    service.control.confirm(token)
    done, _ = svc(driver, env, service, ("identauth", {"token": token}), ("edit", {"name": "n"}))
    assert done["identauth"]["ok"]
    assert done["identauth"]["reply"]["apiKey"] == "acct-key"
    assert done["identauth"]["reply"]["tunnelID"] == "00112233445566778899aabbccddeeff"
    assert done["edit"]["ok"]  # the identification's session cookie rides on later calls


def test_service_url_from_the_environment(driver, ca, service):
    env = client_env(ca.folder, QUELT_SERVICE_URL=service.url + "/")
    calls, address = svc(driver, env, service, ("ping", None), scheme="", host="svc.invalid",
                         port=443)
    assert address == service.url
    assert calls["ping"]["ok"]
