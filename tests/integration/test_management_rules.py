"""The management API's rule, health, port and software endpoints on a running `quelt start`,
reached by the fake edge over the API's flow: changes reach the running tunnel and config.json."""
import base64
import json
import subprocess
import threading
import time

import pytest

from fakes import frames, peers, start_service
from test_update import GOOD_EXE, NEW, publish, release, tar_gz
from test_start import POOL, ca, free_port, plain_edge, runs, start  # noqa: F401

API = "/api/client/v1.0"


@pytest.fixture
def upstream(tmp_path):
    """A static web server on loopback; yields (port, folder)."""
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text("upstream one\n")
    with peers.static_site(site) as port:
        yield port, site


def fetch(edge, domain, path="/"):
    """One HTTP request through the tunnel, as a visitor of `domain` would send it."""
    request = f"GET {path} HTTP/1.1\r\nHost: {domain}\r\nConnection: close\r\n\r\n".encode()
    flow = edge.control.open_flow("tcp", domain, 80, client_addr="198.51.100.7", data=request)
    reply = edge.control.recv(flow, size=1 << 16, timeout=5)
    edge.control.close_flow(flow)
    return reply["data"].decode("utf-8", "replace")


def config_of(folder):
    return json.loads((folder / "config.json").read_text())


def api(edge, method, path, body=None):
    reply = edge.control.mgmt(method, API + path, json_body=body, timeout=15)
    assert reply["ok"], reply
    return reply


def test_rule_changes_reach_the_tunnel_and_the_file(plain_edge, start, upstream, tmp_path):
    port, _ = upstream
    folder = tmp_path / "cfg"
    start(plain_edge)
    plain_edge.control.wait_conns(POOL)

    rule = {"domain": "new.test", "secure": False, "destination": "127.0.0.1", "port": port}
    created = api(plain_edge, "POST", "/traffic/create", {"https": [rule]})
    assert created["json"] == {"status": True, "message": "added traffic rule", "error": ""}
    assert "upstream one" in fetch(plain_edge, "new.test", "/index.html")
    assert [r["domain"] for r in config_of(folder)["https"]] == ["new.test"]
    assert [r["domain"] for r in plain_edge.control.session()["rules"]["https"]] == ["new.test"]

    updated = api(plain_edge, "POST", "/traffic/update",
                  {"https": [{**rule, "port": free_port()}]})
    assert updated["json"]["message"] == "existing traffic rule updated"
    assert " 502 " in fetch(plain_edge, "new.test").split("\r\n")[0] + " "
    assert config_of(folder)["https"][0]["port"] != port

    deleted = api(plain_edge, "POST", "/traffic/delete", {"https": [rule]})
    assert deleted["json"]["message"] == "traffic rule deleted"
    assert config_of(folder).get("https") in (None, [])
    assert fetch(plain_edge, "new.test") == ""


def test_policy_refusal_and_certificate_mismatch_change_nothing(plain_edge, start, tmp_path):
    folder = tmp_path / "cfg"
    folder.mkdir(parents=True)
    (folder / "policy.json").write_text(json.dumps(
        {"ports": {}, "destinations": {"blocked": ["blocked.test"]}}))
    certs = folder / "certs" / "a.example"
    certs.mkdir(parents=True)
    (certs / "ca.pem").write_text("old cert")
    (certs / "key.pem").write_text("old key")
    start(plain_edge)
    plain_edge.control.wait_conns(POOL)

    refused = api(plain_edge, "POST", "/traffic/create",
                  {"https": [{"domain": "b.test", "destination": "blocked.test", "port": 80}]})
    assert refused["status"] == 403
    assert refused["json"] == {"status": False, "message": "", "error": "changes violate policy"}

    key = tmp_path / "other.key"
    cert = tmp_path / "other.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-days", "1", "-subj", "/CN=b.example", "-addext",
                    "subjectAltName=DNS:b.example"], check=True, capture_output=True)
    mismatch = api(plain_edge, "POST", "/traffic/create", {"https": [{
        "domain": "a.example", "ca": base64.b64encode(cert.read_bytes()).decode(),
        "privateKey": base64.b64encode(key.read_bytes()).decode()}]})
    assert mismatch["json"]["error"] == "failure importing custom certificate and key"
    assert "a.example" in mismatch["json"]["message"]
    assert (certs / "ca.pem").read_text() == "old cert"
    assert (certs / "key.pem").read_text() == "old key"
    assert not config_of(folder).get("https")
    assert not plain_edge.control.session()["rules"]["https"]


def test_health_and_ports(plain_edge, start, upstream, tmp_path):
    port, site = upstream
    closed = free_port()
    https = [{"domain": "site.test", "secure": False, "destination": "127.0.0.1", "port": port}]
    ports = [{"port": 7101, "destination": "127.0.0.1", "dstPort": port},
             {"port": 7102, "destination": "127.0.0.1", "dstPort": closed},
             {"port": 7103, "destination": "", "dstPort": 0}]
    start(plain_edge, https=https, ports=ports)
    plain_edge.control.wait_conns(POOL)

    health = api(plain_edge, "GET", "/health")["json"]
    assert health["status"] is True
    assert health["services"] == [
        {"flowID": frames.flow_id("tcp", "", 7101), "available": True},
        {"flowID": frames.flow_id("tcp", "", 7102), "available": False},
        {"flowID": frames.flow_id("tcp", "site.test", 80), "available": True},
        {"flowID": frames.flow_id("tcp", "site.test", 443), "available": True},
    ]

    allocated = api(plain_edge, "GET", "/ports/allocate")["json"]
    assert allocated == {"status": True, "message": "new port allocated", "error": ""}
    listed = api(plain_edge, "GET", "/ports/list")["json"]
    new = [p for p in listed if p["port"] not in (7101, 7102, 7103)]
    assert len(new) == 1 and new[0]["dstPort"] == 0
    released = api(plain_edge, "POST", "/ports/release", {"port": new[0]["port"]})["json"]
    assert released == {"status": True, "message": "port released", "error": ""}
    assert [p["port"] for p in config_of(tmp_path / "cfg")["ports"]] == [7101, 7102, 7103]
    refused = api(plain_edge, "POST", "/ports/release", {"port": new[0]["port"]})["json"]
    assert refused["error"] == "port not allocated"


def test_revert_restarts_the_client_with_status_1(plain_edge, start, tmp_path):
    # As the hand-over run of a stored client, which the pre-run does not hand over again.
    run = start(plain_edge, "--is-updated",
                update={"enable": True, "version": "v9.9.9", "path": "nowhere"})
    plain_edge.control.wait_conns(POOL)
    reverted = api(plain_edge, "GET", "/software/revert")
    assert reverted["json"] == {"status": True, "error": "", "restart": True}
    started = time.monotonic()
    assert run.wait_exit(timeout=20) == 1
    assert time.monotonic() - started >= 3
    assert config_of(tmp_path / "cfg")["update"]["enable"] is False
    assert any(r["path"].endswith("/logout") for r in plain_edge.control.requests())


def test_software_update_stores_a_newer_release_and_refuses_an_older_one(plain_edge, start, ca,
                                                                         tmp_path):
    data = tar_gz([("quelt", GOOD_EXE)])
    with start_service(ca_dir=ca.folder) as service:
        publish(service, [], {"quelt.tar.gz": data})
        plain_edge.control.config(releases=[release(service, data, version="v0.14.0")])
        run = start(plain_edge)
        plain_edge.control.wait_conns(POOL)
        older = api(plain_edge, "POST", "/software/update", {"enable": True, "force": False})
        assert older["json"]["error"] == "internal system error"
        assert "update" not in config_of(tmp_path / "cfg")

        plain_edge.control.config(releases=[release(service, data)])
        newer = api(plain_edge, "POST", "/software/update",
                    {"enable": True, "force": False, "restart": False})
        assert newer["json"] == {"status": True, "updated": True, "version": "", "restart": False,
                                 "error": ""}
        stored = config_of(tmp_path / "cfg")["update"]
        assert stored["version"] == NEW and stored["enable"] is True
        assert (tmp_path / "cfg" / "updates" / NEW / "quelt").read_bytes() == GOOD_EXE
        time.sleep(1)
        assert run.proc.poll() is None


def test_blocked_address_is_refused_in_every_spelling(plain_edge, start, upstream, tmp_path):
    port, _ = upstream
    folder = tmp_path / "cfg"
    folder.mkdir(parents=True)
    (folder / "policy.json").write_text(json.dumps(
        {"ports": {}, "destinations": {"blocked": ["127.0.0.1"]}}))
    start(plain_edge)
    plain_edge.control.wait_conns(POOL)

    rules = [{"domain": "s.test", "secure": False, "destination": host, "port": port}
             for host in ["127.1", "2130706433", "0x7f000001", "0x7f.0.0.1", "0177.0.0.1",
                          "127.000.000.001", "[::ffff:127.0.0.1]", "::ffff:7f00:1"]]
    rules += [{"domain": "s.test", "upstreamURL": url} for url in
              [f"http://127.1:{port}/", f"http://2130706433:{port}/",
               f"http://[::ffff:127.0.0.1]:{port}/"]]
    for rule in rules:
        for path in ("/traffic/create", "/traffic/update"):
            refused = api(plain_edge, "POST", path, {"https": [rule]})
            assert (refused["status"], refused["json"]["error"]) == (
                403, "changes violate policy"), (path, rule)
    assert fetch(plain_edge, "s.test", "/index.html") == ""
    assert not config_of(folder).get("https")
    assert not plain_edge.control.session()["rules"]["https"]


def test_domains_no_rule_command_takes_are_refused(plain_edge, start, tmp_path):
    folder = tmp_path / "cfg"
    start(plain_edge)
    plain_edge.control.wait_conns(POOL)
    for domain in ["", "*", "*.", "a*.test", "../../tmp/x", "a\x00b.test", "a..b", ".a.test", "a b.test",
                   "a/b", "a:80"]:
        rule = {"domain": domain, "secure": False, "destination": "127.0.0.1", "port": 80}
        for path, error in (("/traffic/create", "failure adding the http traffic relay"),
                            ("/traffic/update", "failure updating the traffic relay")):
            reply = api(plain_edge, "POST", path, {"https": [rule]})["json"]
            assert (reply["status"], reply["error"]) == (False, error), (path, domain)
            assert reply["message"].endswith('" is not a valid domain name'), reply
    assert not config_of(folder).get("https")
    assert not plain_edge.control.session()["rules"]["https"]
    # A request without a Host finds no rule.
    flow = plain_edge.control.open_flow("tcp", "", 80, data=b"GET / HTTP/1.0\r\n\r\n")
    assert plain_edge.control.recv(flow, size=1 << 16, timeout=3)["data"] == b""


def test_values_that_cannot_work_are_refused(plain_edge, start, tmp_path):
    folder = tmp_path / "cfg"
    start(plain_edge)
    plain_edge.control.wait_conns(POOL)
    before = (folder / "config.json").read_bytes()
    site = {"domain": "v.test", "secure": False, "destination": "127.0.0.1", "port": 80}
    refused = [
        ({"https": [{**site, "rewriteHost": "v.test\r\nX-Injected: 1"}]},
         'host header "v.test\\r\\nX-Injected: 1" cannot hold line breaks or NUL characters'),
        ({"https": [{**site, "upstreamURL": "file:///etc/passwd", "port": 0}]},
         'invalid upstream URL "file:///etc/passwd": unsupported protocol scheme "file"'),
        ({"https": [{**site, "redirectURL": "https://"}]},
         'invalid redirect URL "https://": no host in "https://"'),
        ({"ports": [{"port": 2000, "destination": "db\n", "dstPort": 5432}]},
         'destination "db\\n" cannot hold line breaks or NUL characters'),
        ({"portmaps": [{"port": 3000, "dstPort": 80, "transport": "tcp", "label": "a\x00b"}]},
         'label "a\\x00b" cannot hold line breaks or NUL characters'),
    ]
    for body, message in refused:
        for path, error in (("/traffic/create", "failure adding the http traffic relay"),
                            ("/traffic/update", "failure updating the traffic relay")):
            reply = api(plain_edge, "POST", path, body)["json"]
            assert reply == {"status": False, "message": message, "error": error}, (path, body)
    assert (folder / "config.json").read_bytes() == before
    rules = plain_edge.control.session()["rules"]
    assert not rules["https"] and not rules.get("ports") and not rules.get("portmaps")


def test_delete_in_another_case_removes_the_live_rule(plain_edge, start, upstream, tmp_path):
    port, _ = upstream
    folder = tmp_path / "cfg"
    start(plain_edge, https=[{"domain": "case.example", "secure": False,
                              "destination": "127.0.0.1", "port": port}])
    plain_edge.control.wait_conns(POOL)
    assert "upstream one" in fetch(plain_edge, "case.example", "/index.html")

    deleted = api(plain_edge, "POST", "/traffic/delete", {"https": [{"domain": "CASE.EXAMPLE"}]})
    assert deleted["json"]["message"] == "traffic rule deleted"
    assert not config_of(folder).get("https")
    assert fetch(plain_edge, "case.example", "/index.html") == ""


def test_rule_updates_never_drop_new_flows(plain_edge, start, upstream):
    port, _ = upstream
    rule = {"domain": "busy.test", "secure": False, "destination": "127.0.0.1", "port": port}
    start(plain_edge, https=[rule])
    plain_edge.control.wait_conns(POOL)
    assert "upstream one" in fetch(plain_edge, "busy.test", "/index.html")

    updating = threading.Event()
    updating.set()

    def update():
        try:
            for _ in range(30):
                assert api(plain_edge, "POST", "/traffic/update", {"https": [rule]})["json"][
                    "message"] == "existing traffic rule updated"
        finally:
            updating.clear()

    thread = threading.Thread(target=update)
    thread.start()
    answers = []
    while updating.is_set():
        answers.append(fetch(plain_edge, "busy.test", "/index.html"))
    thread.join()
    assert answers and all("upstream one" in a for a in answers), \
        [a[:40] for a in answers if "upstream one" not in a]
