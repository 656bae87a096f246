"""The commands that edit rules, the policy, port maps, the SOCKS listener and the gateway: each
scenario runs its commands one process each against a temporary configuration folder and compares
the transcript (command, output, exit status) and the files written with a golden file under
golden/rule_cmds. QUELT_UPDATE_GOLDEN=1 rewrites the golden files from the current binary."""
import difflib
import hashlib
import json
import os
import pathlib
import re
import shlex
import subprocess
import urllib.request

import pytest

from fakes import make_test_ca, start_edge, wait_until
from terminal import Terminal

VERSION = "v0.14.1"
KEY = "test-key"
GOLDEN = pathlib.Path(__file__).resolve().parent / "golden" / "rule_cmds"
FIRST_PORT = 20000


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return make_test_ca(tmp_path_factory.mktemp("ca"))


def check_golden(name, text):
    path = GOLDEN / f"{name}.txt"
    if os.environ.get("QUELT_UPDATE_GOLDEN"):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        return
    want = path.read_text()
    diff = "".join(difflib.unified_diff(want.splitlines(True), text.splitlines(True), str(path),
                                        "this run"))
    assert text == want, diff


class Folder:
    """A configuration folder and a transcript of the commands run against it."""

    def __init__(self, quelt_bin, home, config, policy=None):
        self.bin = quelt_bin
        self.home = home
        self.dir = home / ".quelt"
        self.dir.mkdir(parents=True, exist_ok=True)
        self.config = self.dir / "config.json"
        self.config.write_text(json.dumps({"version": VERSION, **config}, indent="\t") + "\n")
        self.policy = self.dir / "policy.json"
        if policy is not None:
            self.policy.write_text(json.dumps(policy, indent="\t") + "\n")
        self.transcript = []
        self.helps = {}
        self.masks = {}  # texts that differ from run to run -> their placeholders

    def env(self):
        return dict(os.environ, HOME=str(self.home))

    def usage(self, args):
        path = tuple(a for a in args if not a.startswith("-"))
        if path not in self.helps:
            self.helps[path] = subprocess.run(
                [self.bin, *path, "--help"], capture_output=True, text=True, timeout=20,
                env=self.env()).stdout
        return self.helps[path]

    def run(self, *args, stdin=""):
        """Runs one command; returns (status, stdout) and adds it to the transcript."""
        out = subprocess.run([self.bin, *args], capture_output=True, text=True, timeout=20,
                             env=self.env(), cwd=str(self.home), input=stdin)
        text = out.stdout.replace(self.usage(args), "<usage>\n") if "Usage:" in out.stdout \
            else out.stdout
        entry = f"$ quelt {shlex.join(args)}\n{text}[exit {out.returncode}]\n"
        self.transcript.append(entry.replace(str(self.home), "$HOME"))
        return out.returncode, out.stdout

    def files(self):
        parts = []
        for path in (self.config, self.policy):
            text = path.read_text() if path.exists() else "(none)\n"
            parts.append(f"--- {path.name}\n{text}")
        return "".join(parts)

    def snapshot(self):
        self.transcript.append(self.files())

    def text(self):
        """The transcript and the files, with what differs from run to run (the salt and key of
        password hashes, the times of a server's session table) replaced by placeholders."""
        text = "".join(self.transcript) + self.files()
        for value, placeholder in self.masks.items():
            text = text.replace(value, placeholder)
        text = HASH.sub("<pbkdf2 hash>", text)
        return SESSION_TABLE.sub("<session table>\n", text)


HASH = re.compile(r"pbkdf2:sha224:1000\$[A-Za-z0-9]{8}\$[0-9a-f]{56}")
SESSION_TABLE = re.compile(r"\+-+\+\n\| Host .*\n\+-+\+\n\| 127\.0\.0\.1 .*"
                           r"\| v0\.13\.0 +\| linux +\| amd64 +\|\n\+-+\+\n")


MANAGED = {"key": "account-key", "hostname": "ann.tunnels.test", "serverHost": "edge.test:443",
           "serverKey": KEY}
UNMANAGED = {"unmanaged": True, "hostname": "tunnel.relay.test", "serverHost": "relay.test:443",
             "serverKey": KEY}


@pytest.fixture
def folder(quelt_bin, tmp_path):
    def make(config, policy=None, transcript=()):
        made = Folder(quelt_bin, tmp_path / "home", config, policy)
        made.transcript = list(transcript)
        return made
    return make


def test_policy_commands(folder):
    f = folder(MANAGED)
    f.run("policy", "show")
    f.run("policy", "reset")
    f.run("policy", "allow", "add", "--destination", "x.test", "--dstport", "80")
    f.run("policy", "allow", "add")
    f.snapshot()
    f.run("policy", "allow", "add", "--destination", "  Example.COM ")
    f.run("policy", "allow", "add", "--dstport", "8080")
    f.run("policy", "allow", "add", "--dstport", "8080")
    f.run("policy", "block", "add", "--destination", "Bad.Host")
    f.run("policy", "block", "add", "--dstport", "22")
    f.run("policy", "block", "add", "--dstport", "70000")
    f.run("policy", "show")
    f.snapshot()
    f.run("policy", "block", "rm", "--destination", "BAD.host.")
    f.run("policy", "allow", "rm", "--dstport", "8080")
    f.run("policy", "allow", "rm", "--destination", "none.test")
    f.run("policy", "show")
    f.snapshot()
    f.run("policy", "reset", stdin=" N \n")
    f.run("policy", "reset", stdin="yes\nmaybe\n")
    f.run("policy", "reset", stdin="yes\n Y\n")
    f.run("policy", "show")
    f.snapshot()
    f.policy.write_text("{}\n")
    f.run("policy", "show")
    check_golden("policy", f.text())


# (name, flags, policy) for refusals: every one exits 1 and leaves config.json as it was.
POLICY = {"ports": {"blocked": [22, 443]}, "destinations": {"blocked": ["blocked.test"]}}
REFUSED = [
    ("host", ["--destination", "Blocked.Test", "--http", "80"]),
    ("port", ["--destination", "ok.test", "--http", "22"]),
    ("upstream host", ["--upstream-url", "http://blocked.test:8080/app"]),
    ("upstream port", ["--upstream-url", "http://ok.test:22"]),
    ("upstream scheme port", ["--upstream-url", "https://ok.test/"]),
    ("upstream unparsable", ["--upstream-url", "http://[::1"]),
    ("upstream bad port", ["--upstream-url", "http://ok.test:99999"]),
    ("pass-through port", ["--destination", "ok.test", "--http", "80", "--tls", "22"]),
]


def test_policy_refusals_exit_1(folder):
    f = folder(MANAGED, POLICY)
    before = f.files()
    for name, flags in REFUSED:
        status, _ = f.run("tunnel", "http", "add", "--domain", "site.test", *flags)
        assert status == 1, name
    status, _ = f.run("tunnel", "tcp", "forward", "--port", "2000", "--destination",
                      "blocked.test", "--dstport", "8080")
    assert status == 1
    assert f.files() == before
    # What the policy lets pass is stored.
    f.run("tunnel", "http", "add", "--domain", "site.test", "--upstream-url", "http://ok.test")
    check_golden("policy_refusals", f.text())


# Spellings of 127.0.0.1 that the resolver reads as that address.
LOOPBACK_SPELLINGS = ["127.1", "2130706433", "0x7f000001", "0x7f.0.0.1", "0177.0.0.1",
                      "127.000.000.001", "[::ffff:127.0.0.1]", "127.0.0.1.", " 127.0.0.1 "]


def test_blocked_address_is_refused_in_every_spelling(folder):
    # The entry itself is written in another spelling: it blocks the plain form too.
    f = folder(MANAGED, {"ports": {}, "destinations": {"blocked": ["0X7F000001"]}})
    before = f.files()
    def refused(*args):
        status, out = f.run(*args)
        return status == 1 and out.endswith(
            "\nWarning: traffic destination violates policy, exiting...\n")

    for host in ["127.0.0.1", *LOOPBACK_SPELLINGS]:
        assert refused("tunnel", "http", "add", "--domain", "site.test", "--destination", host,
                       "--http", "8080"), host
        assert refused("tunnel", "tcp", "forward", "--port", "2000", "--destination", host,
                       "--dstport", "8080"), host
    for url in ["http://127.1:8080/", "http://2130706433:8080/", "http://0x7f.1:8080/",
                "http://[::ffff:127.0.0.1]:8080/"]:
        assert refused("tunnel", "http", "add", "--domain", "site.test", "--upstream-url", url), url
    assert f.files() == before
    assert f.run("tunnel", "http", "add", "--domain", "site.test", "--destination", "127.2",
                 "--http", "8080")[0] == 0


def test_port_maps(folder):
    f = folder(MANAGED)
    f.run("ports", "map", "8080", "--port", "80")
    f.run("ports", "map", "ls")
    f.run("ports", "map", "rm", "8080")
    f.snapshot()
    f = folder(UNMANAGED, transcript=f.transcript + ["=== unmanaged\n"])
    f.run("ports", "map", "--port", "80")
    f.run("ports", "map", "8080")
    f.run("ports", "map", "8080", "--port", "80")
    f.run("ports", "map", "9090x", "--port", "5432", "--destination", "db.internal")
    f.run("ports", "map", "8080", "--port", "81", "--destination", "web.internal")
    f.run("ports", "map", "7070", "--port", "80", "--transport", "TCP")
    f.run("ports", "map", "70000", "--port", "80")
    f.run("ports", "map", "7070", "--port", "65536")
    f.run("ports", "map", "ls")
    f.snapshot()
    before = f.files()
    f.run("ports", "map", "rm", "abc")
    f.run("ports", "map", "rm")
    f.run("ports", "map", "rm", "1234")
    assert f.files() == before
    f.run("ports", "map", "rm", "8080")
    f.run("ports", "map", "ls")
    check_golden("port_maps", f.text())


def test_socks_listener_and_gateway(folder):
    f = folder(MANAGED)
    f.run("proxies", "socks", "listen", "--port", "1080")
    f.run("proxies", "socks", "listen")
    f.run("proxies", "socks", "rm")
    f.run("gateway", "enable")
    f.snapshot()
    f.run("gateway", "enable", "--http", "0")
    f.snapshot()
    f.run("gateway", "enable", "--http", "0", "--tls", "0")
    f.run("gateway", "enable", "--http", "8080", "--tls", "-1")
    f.run("gateway", "disable")
    f.snapshot()
    f = folder(UNMANAGED, transcript=f.transcript + ["=== unmanaged\n"])
    f.run("proxies", "socks", "listen", "--port", "1080")
    f.snapshot()
    f.run("proxies", "socks", "rm")
    check_golden("socks_gateway", f.text())


# --- tunnel http add ------------------------------------------------------------------------

# (row, configuration, flags): the TLS decision, first match wins.
TLS_ROWS = [
    ("outside, no HTTPS options", MANAGED, ["--domain", "Site.Example", "--destination",
                                            "127.0.0.1", "--http", "8080"]),
    ("outside, redirect off", MANAGED, ["--domain", "site.example", "--destination", "h",
                                        "--http", "80", "--redirect=false"]),
    ("letsencrypt", MANAGED, ["--domain", "site.example", "--destination", "h", "--http", "80",
                              "--letsencrypt"]),
    ("letsencrypt, redirect off", MANAGED, ["--domain", "site.example", "--destination", "h",
                                            "--http", "80", "--letsencrypt", "--redirect=false"]),
    ("tls port", MANAGED, ["--domain", "site.example", "--destination", "h", "--http", "80",
                           "--tls", "443"]),
    ("reserved", MANAGED, ["--domain", "app.ferrovane.io", "--destination", "h", "--http",
                           "80", "--redirect=false"]),
    ("reserved by plain suffix", MANAGED, ["--domain", "myferrovane.net", "--webroot", "/srv"]),
    ("inside host name, managed", MANAGED, ["--domain", "www.ann.tunnels.test", "--destination",
                                            "h", "--http", "80", "--redirect=false"]),
    ("inside host name, unmanaged", UNMANAGED, ["--domain", "www.tunnel.relay.test",
                                                "--destination", "h", "--http", "80",
                                                "--redirect=false"]),
    ("inside host name, unmanaged, redirect", UNMANAGED, ["--domain", "www.tunnel.relay.test",
                                                          "--destination", "h", "--http", "80"]),
    ("empty host name", {**MANAGED, "hostname": ""}, ["--domain", "any.example", "--destination",
                                                      "h", "--http", "80", "--redirect=false"]),
    ("only one of ca and key", MANAGED, ["--domain", "site.example", "--destination", "h",
                                         "--http", "80", "--ca", "/nowhere/ca.pem"]),
]


def test_tls_decision_table(quelt_bin, tmp_path):
    rows = []
    for i, (row, config, flags) in enumerate(TLS_ROWS):
        f = Folder(quelt_bin, tmp_path / f"home{i}", config)
        status, out = f.run("tunnel", "http", "add", *flags)
        rule = json.loads(f.config.read_text())["https"][0]
        rows.append(f"# {row}\n{f.transcript[0]}domain={rule['domain']} "
                    f"secure={rule.get('secure', False)} redirect={rule.get('redirect', False)}"
                    f" tls={rule.get('tls', 0)}"
                    f" ca={rule.get('ca', '')!r} privateKey={rule.get('privateKey', '')!r}\n")
        assert status == 0, out
    check_golden("tls_decision", "".join(rows))


def test_http_add_targets_and_refusals(folder):
    f = folder(MANAGED)
    before = f.files()
    refused = [
        ["--domain", "a.example", "--destination", "h", "--http", "80", "--upstream-url",
         "http://u"],
        ["--domain", "a.example", "--destination", "h", "--upstream-url", "http://u"],
        ["--domain", "a.example", "--basic-auth", "--basic-auth-inline", "u:p", "--webroot", "/w"],
        ["--domain", "a.example", "--basic-auth-inline", "u:p:q", "--webroot", "/w"],
        ["--domain", "a.example", "--basic-auth-inline", "nocolon", "--webroot", "/w"],
        ["--domain", "a.example", "--webroot", "/w", "--default-doc", "default.html"],
        ["--domain", "a.example", "--webroot", "/w", "--upstream-url", "http://u",
         "--default-doc", "/404.html"],
        ["--domain", "a.example", "--redirect-url", "http://a b"],
        ["--domain", "bad domain.example", "--webroot", "/w"],
        ["--domain", "a..example", "--webroot", "/w"],
        ["--domain", "../etc", "--webroot", "/w"],
        ["--domain", "a.example", "--destination", "h", "--http", "70000"],
        ["--domain", "a.example", "--password", "--webroot", "/w"],
        ["--domain", "a.example", "--basic-auth", "--webroot", "/w"],
    ]
    for flags in refused:
        status, _ = f.run("tunnel", "http", "add", *flags)
        assert status == 1, flags
    assert f.files() == before
    f.run("tunnel", "http", "add", "--domain", "only.example")
    f.run("tunnel", "http", "add", "--domain", "Web.Example", "--webroot", "/srv/www",
          "--default-doc", "/404.html", "--basic-auth-inline", ":secret",
          "--host-header", "internal.host")
    f.run("tunnel", "http", "add", "--domain", "go.example", "--destination", "h", "--webroot",
          "/w", "--redirect-url", "HTTPS://new.example:8443/path/x?q=1#f")
    f.run("tunnel", "http", "add", "--domain", "bare.example", "--redirect-url", "new.example")
    f.run("tunnel", "http", "add", "--domain", "up.example", "--upstream-url",
          "https://127.0.0.1:8443", "--insecure-upstream", "--letsencrypt")
    f.run("tunnel", "http", "ls")
    inline_hash = json.loads(f.config.read_text())["https"][0]["basicHttpAuth"]
    f.snapshot()
    # Re-adding replaces the rule whole; other letter case is replaced without the warning.
    f.run("tunnel", "http", "firewall", "allow", "--domain", "web.example", "--network",
          "10.0.0.0/8")
    f.run("tunnel", "http", "add", "--domain", "web.example", "--webroot", "/srv/new")
    f.run("tunnel", "http", "add", "--domain", "GO.example", "--webroot", "/srv/go")
    f.run("tunnel", "http", "rm")
    f.run("tunnel", "http", "rm", "--domain", "Up.Example")
    f.run("tunnel", "http", "rm", "--domain", "missing.example")
    f.run("tunnel", "http", "ls")
    rules = json.loads(f.config.read_text())["https"]
    assert [r["domain"] for r in rules] == ["web.example", "go.example"]
    assert verifies(":secret", inline_hash)
    check_golden("http_add", f.text())


# Values that cannot work are refused before anything is stored: line breaks and NUL inside
# values, an upstream the reverse proxy cannot dial, a redirect without a host.
UNWORKABLE = [
    (["tunnel", "http", "add", "--domain", "a.example", "--destination", "h", "--http", "80",
      "--host-header", "a.example\r\nX-Injected: 1"],
     'Error: host header "a.example\\r\\nX-Injected: 1" cannot hold line breaks or NUL '
     'characters\n'),
    (["tunnel", "http", "add", "--domain", "a.example", "--destination", "h\nx", "--http", "80"],
     'Error: destination "h\\nx" cannot hold line breaks or NUL characters\n'),
    (["tunnel", "http", "add", "--domain", "a.example", "--webroot", "/srv\r"],
     'Error: web root "/srv\\r" cannot hold line breaks or NUL characters\n'),
    (["tunnel", "http", "add", "--domain", "a.example", "--upstream-url", "file:///etc/passwd"],
     'Error: invalid upstream URL "file:///etc/passwd": unsupported protocol scheme "file"\n'),
    (["tunnel", "http", "add", "--domain", "a.example", "--upstream-url", "http:///x"],
     'Error: invalid upstream URL "http:///x": http: no Host in request URL\n'),
    (["tunnel", "http", "add", "--domain", "a.example", "--redirect-url", "https:///path"],
     'Error: url should take form http(s)://<new-host>, received error: no host in '
     '"https:///path"\n'),
    (["tunnel", "http", "add", "--domain", "a.example", "--redirect-url", "ftp://new.example"],
     'Error: url should take form http(s)://<new-host>, received error: unsupported protocol '
     'scheme "ftp"\n'),
    (["tunnel", "tcp", "forward", "--port", "2000", "--destination", "db\n", "--dstport", "5432"],
     'Error: destination "db\\n" cannot hold line breaks or NUL characters\n'),
    (["ports", "map", "3000", "--port", "5432", "--destination", "db\r\n"],
     'Error: destination "db\\r\\n" cannot hold line breaks or NUL characters\n'),
]


def test_values_that_cannot_work_are_refused(folder):
    f = folder({**UNMANAGED, "ports": [{"port": 2000}]})
    before = f.files()
    for args, message in UNWORKABLE:
        status, out = f.run(*args)
        assert (status, out[-len(message):]) == (1, message), args
    assert f.files() == before


def test_http_firewall_renumbering(folder):
    f = folder(MANAGED)
    f.run("tunnel", "http", "add", "--domain", "fw.example", "--webroot", "/w")
    add = ("tunnel", "http", "firewall", "allow", "--domain", "fw.example", "--network")
    drop = ("tunnel", "http", "firewall", "drop", "--domain", "fw.example", "--network")
    rm = ("tunnel", "http", "firewall", "rm", "--domain", "fw.example")
    f.run(*add, "10.0.0.0/8")
    f.run(*drop, "2001:db8::/32")
    f.run(*add, "192.168.0.0/16")
    f.run("tunnel", "http", "firewall", "ls")
    f.run(*drop, "172.16.0.0/12", "--seq", "1")
    f.run(*add, "100.64.0.0/10", "--seq", "10")
    f.run("tunnel", "http", "firewall", "ls")
    f.run(*rm, "--seq", "5")
    f.run(*rm, "--seq", "10")
    f.run(*rm, "--seq", "2")
    f.run("tunnel", "http", "firewall", "ls")
    f.snapshot()
    before = f.files()
    f.run(*add, "10.0.0.1")
    f.run(*add, "10.0.0.0/33")
    f.run("tunnel", "http", "firewall", "allow", "--domain", "FW.example", "--network", "1.0.0.0/8")
    f.run("tunnel", "http", "firewall", "allow", "--domain", "fw.example")
    f.run(*rm)
    assert f.files() == before
    f.run(*rm, "--all")
    f.run("tunnel", "http", "firewall", "ls")
    check_golden("http_firewall", f.text())


def test_custom_certificate_import(folder, ca):
    cert, key = ca.issue("site-example", ("site.example",))
    _, other_key = ca.issue("other-example", ("other.example",))
    f = folder(MANAGED)
    before = f.files()
    base = ["tunnel", "http", "add", "--domain", "Site.Example", "--destination", "h", "--http",
            "80", "--ca", str(cert)]
    assert f.run(*base, "--key", str(f.home / "missing.pem"))[0] == 1
    assert f.run(*base, "--key", str(other_key))[0] == 1
    assert f.files() == before and not (f.dir / "certs").exists()
    assert f.run(*base, "--key", str(key))[0] == 0
    store = f.dir / "certs" / "site.example"
    assert (store / "ca.pem").read_bytes() == pathlib.Path(cert).read_bytes()
    assert (store / "key.pem").read_bytes() == pathlib.Path(key).read_bytes()
    assert (store / "key.pem").stat().st_mode & 0o777 == 0o600
    assert f.config.stat().st_mode & 0o777 == 0o600
    check_golden("certificate_import", f.text().replace(str(cert), "$CERT")
                 .replace(str(key), "$KEY").replace(str(other_key), "$OTHER_KEY"))


def test_custom_chain_is_trimmed_to_what_tls_peers_take(folder, ca, tmp_path):
    """A chain with a CA bundle appended is stored as the chain alone (one warning line); one of
    9.4 MB is refused with the reason and stores nothing."""
    cert, key = ca.issue("chain-example", ("chain.example",))
    leaf = pathlib.Path(cert).read_text()
    issuer = ca.cert.read_text()
    others = []
    for i in range(3):
        other = make_test_ca(tmp_path / f"other{i}")
        others.append(other.cert.read_text())
    bundle = "".join(others) * 200  # about the size of a system's CA bundle
    f = folder(MANAGED)
    base = ["tunnel", "http", "add", "--domain", "chain.example", "--destination", "h",
            "--http", "80", "--key", str(key)]
    huge = tmp_path / "huge.pem"
    huge.write_text(leaf + issuer + bundle * (9_400_000 // len(bundle) + 1))
    status, out = f.run(*base, "--ca", str(huge))
    assert status == 1
    assert f"Error: certificate chain refused: {huge.stat().st_size} bytes" in out
    assert not (f.dir / "certs").exists()

    appended = tmp_path / "appended.pem"
    appended.write_text(leaf + bundle + issuer)
    status, out = f.run(*base, "--ca", str(appended))
    assert status == 0, out
    assert (f"Warning: left out {len(others) * 200} certificates that do not chain the "
            "certificate to its issuer\n") in out
    stored = f.dir / "certs" / "chain.example" / "ca.pem"
    assert stored.read_text() == leaf + issuer


def verifies(password, text):
    """The stored hash text checked independently of the client: PBKDF2-HMAC-SHA224."""
    method, salt, key = text.split("$")
    kdf, digest, iterations = method.split(":")
    assert (kdf, digest) == ("pbkdf2", "sha224")
    return hashlib.pbkdf2_hmac(digest, password.encode(), salt.encode(),
                               int(iterations)).hex() == key


def test_prompted_secrets_are_hidden_and_stored_hashed(folder, quelt_bin):
    f = folder(MANAGED)
    term = Terminal([quelt_bin, "tunnel", "http", "add", "--domain", "private.example",
                     "--webroot", "/w", "--basic-auth", "--password", "--enable2FA"], f.env())
    term.read_until("\r\nUsername: ")
    term.type("  alice \n")
    term.read_until("Password: ")
    wait_until(term.echo_off, 5, what="echo off")
    term.type("Basic-Secret-1\n")
    term.read_until("Input password for session-based authorized traffic\r\nPassword: ")
    wait_until(term.echo_off, 5, what="echo off")
    term.type(" Site-Secret-2 \n")
    status, text = term.finish()
    assert status == 0, text
    assert "Basic-Secret-1" not in text and "Site-Secret-2" not in text
    assert text.endswith("\r\nHTTP/S traffic rule added\r\n"), text
    rule = json.loads(f.config.read_text())["https"][0]
    assert verifies("alice:Basic-Secret-1", rule["basicHttpAuth"])
    assert verifies("Site-Secret-2", rule["password"])
    assert rule["requires2FA"] is True
    assert rule["basicHttpAuth"].split("$")[0] == "pbkdf2:sha224:1000"

    # The end of input, or an empty answer, at a prompt changes nothing.
    before = f.files()
    for stdin in ("", "\n", "bob\n", "bob\n   \n"):
        status, out = f.run("tunnel", "http", "add", "--domain", "x.example", "--webroot", "/w",
                            "--basic-auth", stdin=stdin)
        assert status == 1, out
    assert f.files() == before
    check_golden("prompts", "".join(f.transcript))


# --- tunnel tcp -----------------------------------------------------------------------------

@pytest.fixture
def edge():
    with start_edge(tls=False, server_keys=(KEY,),
                    extra_args=("--first-port", str(FIRST_PORT))) as fake:
        yield fake


def relay_folder(folder, edge):
    f = folder({**UNMANAGED, "testing": True, "serverHost": edge.address})
    f.masks[edge.address] = "$EDGE"
    return f


def sessions_left(edge):
    return [s for s in edge.control.state()["sessions"] if s["active"]]


def log_in_elsewhere(edge):
    """A session of the same tunnel that a later log-in ends (the client reports it)."""
    body = json.dumps({"key": KEY, "version": "v0.13.0", "os": "linux", "arch": "amd64"}).encode()
    req = urllib.request.Request(f"http://{edge.address}/api/v1.0/auth", data=body,
                                 method="POST", headers={"Content-Type": "application/json"})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(req, timeout=10) as resp:
        assert json.loads(resp.read())["status"] is True


def test_tcp_port_rules(folder, edge):
    f = relay_folder(folder, edge)
    f.run("tunnel", "tcp", "allocate")
    f.run("tunnel", "tcp", "forward", "--destination", "127.0.0.1", "--dstport", "22")
    f.run("tunnel", "tcp", "forward", "--destination", "db.local", "--dstport", "5432")
    f.run("tunnel", "tcp", "ls")
    f.snapshot()
    assert sessions_left(edge) == []
    calls = edge.control.state()["requestCount"]
    for flags in (["--port", "1"], ["--port", "70000"], ["--dstport", "-1"]):
        status, _ = f.run("tunnel", "tcp", "forward", "--destination", "h", "--dstport", "80",
                          *flags)
        assert status == 1
    f.run("tunnel", "tcp", "forward", "--destination", "h")
    assert edge.control.state()["requestCount"] == calls
    a, b = str(FIRST_PORT), str(FIRST_PORT + 1)
    fw = ("tunnel", "tcp", "firewall")
    f.run(*fw, "allow", "--port", a, "--network", "10.0.0.0/8")
    f.run(*fw, "drop", "--port", a, "--network", "0.0.0.0/0")
    f.run(*fw, "allow", "--port", a, "--network", "192.168.1.0/24", "--seq", "1")
    f.run(*fw, "allow", "--port", b, "--network", "::1/128", "--seq", "7")
    f.run(*fw, "allow", "--port", "0", "--network", "10.0.0.0/8")
    f.run(*fw, "allow", "--port", "3", "--network", "10.0.0.0/8")
    f.run(*fw, "allow", "--port", a, "--network", "10.0.0.0")
    f.run(*fw, "ls")
    f.run(*fw, "rm", "--port", a, "--seq", "2")
    f.run(*fw, "rm", "--port", a, "--seq", "3")
    f.run(*fw, "rm", "--port", a)
    f.run(*fw, "ls")
    f.run("tunnel", "tcp", "clear", "--port", a)
    f.run("tunnel", "tcp", "clear", "--port", "9")
    f.run("tunnel", "tcp", "clear")
    f.snapshot()
    f.run("tunnel", "tcp", "clear", "--all")
    f.run("tunnel", "tcp", "release", "--port", b)
    f.run("tunnel", "tcp", "release", "--port", "9")
    f.run("tunnel", "tcp", "release")
    f.run("tunnel", "tcp", "ls")
    assert sessions_left(edge) == []
    assert edge.control.state()["allocatedPorts"] == [FIRST_PORT]
    check_golden("tcp", f.text())


# The port is released on the server before the file is written: a failed write is an error
# (status 1) that still reports the release.
def test_release_whose_save_fails_says_so(folder, edge):
    f = relay_folder(folder, edge)
    status, out = f.run("tunnel", "tcp", "allocate")
    assert status == 0, out
    port = int(re.fullmatch(r"Allocated port (\d+)\n", out).group(1))
    (f.dir / "config.json.lock").unlink()
    os.symlink(f.home / "planted", f.dir / "config.json.lock")
    status, out = f.run("tunnel", "tcp", "release", "--port", str(port))
    assert status == 1
    assert out.startswith("Error: ") and out.endswith(f"\nReleased port {port}\n"), out
    assert edge.control.state()["allocatedPorts"] == []


def test_tcp_server_refusals_and_previous_session(folder, edge):
    f = relay_folder(folder, edge)
    log_in_elsewhere(edge)
    f.run("tunnel", "tcp", "allocate")
    assert sessions_left(edge) == []
    f.run("tunnel", "tcp", "forward", "--destination", "127.0.0.1", "--dstport", "22")
    f.snapshot()
    before = f.files()
    edge.control.override("/api/v1.0/port/allocate", body={
        "port": 0, "status": False, "error": "quota", "message": "no ports left on this server"})
    f.run("tunnel", "tcp", "allocate")
    edge.control.override("/api/v1.0/port/allocate", body={
        "port": 0, "status": False, "error": "quota", "message": "no ports left on this server"})
    f.run("tunnel", "tcp", "forward", "--destination", "h", "--dstport", "80")
    f.run("tunnel", "tcp", "release", "--port", "4444")
    assert f.files() == before
    assert sessions_left(edge) == []
    log_in_elsewhere(edge)
    f.run("tunnel", "tcp", "release", "--port", str(FIRST_PORT))
    edge.control.config(refuse_login="tunnel key revoked")
    f.run("tunnel", "tcp", "allocate")
    f.run("tunnel", "tcp", "release", "--port", "1")
    check_golden("tcp_server", f.text())
