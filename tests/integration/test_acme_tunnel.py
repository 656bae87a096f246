"""HTTPS rules with automatic certificates end to end: `quelt start` against the fake edge, with
pebble as the CA. Pebble's validations reach the client through the tunnel (the edge's shared
HTTP and TLS ports route them into the rule's flows by Host and SNI); each challenge type is
forced once by closing the other one's port. The site then serves its certificate, a restart
reuses the stored one, a short-lived one is renewed with its key, revocation shows in pebble,
and a staple from an `openssl ocsp` responder is served and fetched anew once stale."""
import json
import os
import pathlib
import shutil
import subprocess
import time

import pytest

from fakes import client_env, make_test_ca, start_edge, wait_until
from pebble import CHALLTESTSRV, PEBBLE, Pebble, free_port, stop

pytestmark = pytest.mark.skipif(not PEBBLE or not CHALLTESTSRV or not shutil.which("openssl"),
                                reason="pebble or openssl is not installed")

ROOT = pathlib.Path(__file__).resolve().parents[2]
KEY = "test-key"


class World:
    """Pebble (its certificates name an OCSP responder port), the fake edge with its shared ports, and the trust
    files: pebble's root (for s_client) and the test CA (for the client)."""

    def __init__(self, folder, validity=0):
        self.folder = folder
        self.ca = make_test_ca(folder / "ca")
        self.http_port = free_port()
        self.tls_port = free_port()
        self.ocsp_port = free_port()
        self.pebble = Pebble(folder / "pebble", self.ca, http_port=self.http_port,
                             tls_port=self.tls_port,
                             ocsp_url=f"http://127.0.0.1:{self.ocsp_port}/", validity=validity)

    def start(self, stack):
        (self.folder / "pebble").mkdir(exist_ok=True)
        self.pebble.start()
        stack.callback(self.pebble.stop)
        self.edge = stack.enter_context(start_edge(tls=False, ca_dir=self.ca.folder, pool_size=2,
                                                   server_keys=(KEY,)))
        self.root = self.folder / "pebble-root.pem"
        self.root.write_bytes(self.pebble.management("/roots/0"))
        return self

    def open_ports(self, http, tls):
        self.edge.control.vhost("http", self.http_port, off=not http)
        self.edge.control.vhost("tls", self.tls_port, off=not tls)


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    import contextlib
    with contextlib.ExitStack() as stack:
        yield World(tmp_path_factory.mktemp("acme-tunnel")).start(stack)


class Client:
    def __init__(self, quelt_bin, world, folder, domains):
        self.world = world
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)
        self.config = folder / "config.json"
        self.config.write_text(json.dumps({
            "version": "v0.14.1", "unmanaged": True, "testing": True,
            "serverHost": world.edge.address, "serverKey": KEY, "hostname": "tunnel.relay.test",
            "https": [{"domain": d, "secure": True, "useLetsEnc": True} for d in domains]}))
        self.quelt_bin = quelt_bin
        self.ca_url = world.pebble.directory
        self.proc = None
        self.runs = 0

    def start(self):
        self.runs += 1
        self.out = self.folder / f"out-{self.runs}.txt"
        # Pebble's DNS answers the start-up check of the domains' name servers too.
        env = client_env(self.world.ca.folder, QUELT_ACME_CA=self.ca_url,
                         QUELT_ACME_TEST_CA=self.ca_url,
                         QUELT_DNS_SERVER=f"127.0.0.1:{self.world.pebble.dns}")
        self.proc = subprocess.Popen(
            [self.quelt_bin, "--config", str(self.config), "start", "--reconnect-wait", "1"],
            stdout=open(self.out, "wb"), stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            env=env, cwd=self.folder)
        self.world.edge.control.wait_conns(2)
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=5)

    def site(self, name, ext):
        return self.folder / "certs" / "certificates" / "127.0.0.1-dir" / name / f"{name}{ext}"

    def wait_cert(self, name, timeout=60):
        # The metadata is stored last.
        wait_until(lambda: self.site(name, ".json").exists(), timeout,
                   what=f"certificate of {name}")

    def acme_log(self):
        path = self.folder / "acme.log"
        return path.read_text(errors="replace") if path.exists() else ""


@pytest.fixture
def clients(quelt_bin, world, tmp_path):
    made = []

    def make(*domains):
        c = Client(quelt_bin, world, tmp_path / f"cfg-{len(made)}", domains)
        made.append(c)
        return c
    yield make
    for c in made:
        c.stop()


def s_client(world, name, *extra):
    out = subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{world.tls_port}", "-servername", name,
         "-CAfile", str(world.root), "-verify_hostname", name, "-verify_return_error",
         "-alpn", "h2,http/1.1", *extra],
        input=b"GET / HTTP/1.1\r\nHost: " + name.encode() + b"\r\nConnection: close\r\n\r\n",
        capture_output=True, timeout=20)
    return out.stdout.decode(errors="replace") + out.stderr.decode(errors="replace")


def serial_of(pem_path):
    text = subprocess.run(["openssl", "x509", "-noout", "-serial", "-pubkey"],
                          input=pem_path.read_bytes(), capture_output=True, check=True)
    out = text.stdout.decode()
    return out.split("serial=", 1)[1].split()[0].lower(), out.split("-----BEGIN PUBLIC KEY", 1)[1]


def served(world, name):
    """Whether the site answers with a certificate that verifies against pebble's root."""
    out = s_client(world, name)
    return "Verify return code: 0 (ok)" in out and "ALPN protocol: http/1.1" in out, out


@pytest.mark.parametrize("challenge,http,tls", [("http-01", True, False),
                                                ("tls-alpn-01", False, True)])
def test_rule_gets_its_certificate_through_the_tunnel_and_serves_it(world, clients, challenge,
                                                                    http, tls):
    name = f"{challenge}.site.test"
    world.open_ports(http=http, tls=tls)
    client = clients(name).start()
    client.wait_cert(name)
    log = client.acme_log()
    assert f"[{name}] acme: Trying to solve {challenge}" in log
    assert "The server validated our request" in log
    # Pebble's validation came in by the one port left open, into the rule's flows.
    vhost = world.edge.control.state()["vhosts"]["http" if http else "tls"]
    assert name in vhost["accepted"]
    for ext in (".crt", ".key", ".json"):
        assert client.site(name, ext).exists(), ext
    assert oct(client.site(name, ".key").stat().st_mode & 0o777) == "0o600"

    world.open_ports(http=True, tls=True)
    ok, out = wait_until_served(world, name)
    assert ok, out
    # The state table lists the certificate once it is in use.
    wait_until(lambda: "Available" in client.out.read_text(), 30, what="certificate table")


def wait_until_served(world, name, timeout=15):
    deadline = time.time() + timeout
    while True:
        ok, out = served(world, name)
        if ok or time.time() > deadline:
            return ok, out
        time.sleep(0.3)


def test_restart_reuses_stored_certificate_and_revocation_shows_in_pebble(world, clients):
    name = "reuse.site.test"
    world.open_ports(http=True, tls=True)
    client = clients(name).start()
    client.wait_cert(name)
    first = client.site(name, ".crt").read_bytes()
    ok, out = wait_until_served(world, name)
    assert ok, out
    orders = client.acme_log().count("Trying to solve")
    client.stop()

    client.start()
    ok, out = wait_until_served(world, name)
    assert ok, out
    assert client.site(name, ".crt").read_bytes() == first
    assert client.acme_log().count("Trying to solve") == orders
    client.stop()

    serial, _ = serial_of(client.site(name, ".crt"))
    assert world.pebble.cert_status(serial) == "Valid"
    driver = os.environ.get("QUELT_ACME_DRIVER") or str(ROOT / "build" / "tests" / "acme_driver")
    env = client_env(world.ca.folder, QUELT_ACME_CA=world.pebble.directory,
                     QUELT_ACME_TEST_CA=world.pebble.directory)
    done = subprocess.run([driver, "revoke", str(client.folder / "certs"), name], env=env,
                          capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr.decode()
    assert world.pebble.cert_status(serial) == "Revoked"


def test_staple_from_the_responder_is_served_and_fetched_again_when_stale(world, clients):
    name = "staple.site.test"
    world.open_ports(http=True, tls=True)
    client = clients(name).start()
    client.wait_cert(name)
    client.stop()

    # The responder signs as pebble's issuing CA and knows the new certificate as good.
    folder = client.folder / "ocsp"
    folder.mkdir()
    (folder / "ca.pem").write_bytes(world.pebble.management("/intermediates/0"))
    (folder / "ca.key").write_bytes(world.pebble.management("/intermediate-keys/0"))
    serial, _ = serial_of(client.site(name, ".crt"))
    expiry = time.strftime("%y%m%d%H%M%SZ", time.gmtime(time.time() + 86400 * 30))
    (folder / "index.txt").write_text(f"V\t{expiry}\t\t{serial.upper()}\tunknown\t/CN={name}\n")
    responder = subprocess.Popen(
        ["openssl", "ocsp", "-index", str(folder / "index.txt"), "-port",
         str(world.ocsp_port), "-rsigner", str(folder / "ca.pem"), "-rkey", str(folder / "ca.key"),
         "-CA", str(folder / "ca.pem"), "-ignore_err"],
        stdout=open(folder / "responder.log", "wb"), stderr=subprocess.STDOUT)
    try:
        # (The responder serves one connection at a time: a probe would hold it.)
        wait_until(lambda: b"waiting for OCSP client" in (folder / "responder.log").read_bytes(),
                   10, what="OCSP responder")
        client.start()
        staples = client.folder / "certs" / "ocsp"
        wait_until(lambda: staples.exists() and list(staples.iterdir()), 30, what="stored staple")
        out = s_client(world, name, "-status")
        assert "OCSP Response Status: successful" in out, out
        assert "Cert Status: good" in out, out
        stored = next(staples.iterdir())
        before = stored.stat().st_mtime_ns
        client.stop()

        # The responder sets no next-update time, so the stored staple is never fresh: the next
        # start asks again and stores the new answer.
        time.sleep(1.1)
        client.start()
        wait_until(lambda: stored.exists() and stored.stat().st_mtime_ns != before, 30,
                   what="refreshed staple")
        out = s_client(world, name, "-status")
        assert "Cert Status: good" in out, out
    finally:
        stop(responder)


def test_short_lived_certificate_is_renewed_with_its_key(tmp_path, quelt_bin):
    import contextlib
    with contextlib.ExitStack() as stack:
        world = World(tmp_path / "short", validity=12).start(stack)
        world.open_ports(http=True, tls=True)
        client = Client(quelt_bin, world, tmp_path / "cfg", ["short.site.test"])
        stack.callback(client.stop)
        name = "short.site.test"
        client.start()
        client.wait_cert(name)
        first_serial, first_key = serial_of(client.site(name, ".crt"))
        client.stop()
        # A third of its life left: the next start renews it.
        time.sleep(9)
        client.start()
        wait_until(lambda: serial_of(client.site(name, ".crt"))[0] != first_serial, 60,
                   what="renewed certificate")
        serial, key = serial_of(client.site(name, ".crt"))
        assert key == first_key
        ok, out = wait_until_served(world, name)
        assert ok, out
