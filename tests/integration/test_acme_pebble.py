"""The ACME issuer against Debian's pebble on loopback: certificates obtained through the
certificate manager's obtain path with HTTP-01 and with TLS-ALPN-01 (pebble validating against the
challenge servers on ports 43251 and 43252), stored at their paths, and revoked. Pebble refuses a
share of nonces and reuses valid authorizations, so both paths are taken."""
import json
import os
import pathlib
import subprocess

import pytest

from fakes import client_env, make_test_ca
from pebble import CHALLTESTSRV, PEBBLE, Pebble, require_free

ROOT = pathlib.Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(not PEBBLE or not CHALLTESTSRV, reason="pebble is not installed")


@pytest.fixture(scope="module")
def pebble(tmp_path_factory):
    folder = tmp_path_factory.mktemp("pebble")
    server = Pebble(folder, make_test_ca(folder / "ca"))
    try:
        server.start()
        yield server
    finally:
        server.stop()


@pytest.fixture(scope="module")
def driver():
    path = os.environ.get("QUELT_ACME_DRIVER") or str(ROOT / "build" / "tests" / "acme_driver")
    assert os.path.exists(path), f"acme_driver not built: {path}"
    return path


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    return tmp_path_factory.mktemp("store")


LOG = []


# The driver ends with its first attempt, and every step of an attempt has the client's own
# limit: about ten requests of at most 30 s each, the authorization's 90 s of polling and the
# certificate's 30 s. This only catches a driver that hangs; a slow machine stays within it.
ATTEMPT_LIMIT = 10 * 30 + 90 + 30


def run(driver, pebble, store, *args):
    require_free(pebble.challenge_ports())
    env = client_env(pebble.ca.folder, QUELT_ACME_CA=pebble.directory,
                     QUELT_ACME_TEST_CA=pebble.directory)
    out = subprocess.run([driver, args[0], str(store), *args[1:]], env=env, capture_output=True,
                         timeout=ATTEMPT_LIMIT, check=False)
    LOG.append(out.stderr.decode())
    if out.returncode != 0:
        require_free(pebble.challenge_ports())  # taken while the order ran
    assert out.returncode == 0, (out.stdout.decode(), out.stderr.decode())
    return out.stderr.decode()


def site(store, name, ext):
    return store / "certificates" / "127.0.0.1-dir" / name / f"{name}{ext}"


def leaf_of(path):
    text = subprocess.run(["openssl", "x509", "-noout", "-serial", "-ext", "subjectAltName"],
                          input=path.read_bytes(), capture_output=True, check=True).stdout.decode()
    serial = text.split("serial=", 1)[1].split()[0].lower()
    return serial, text


@pytest.mark.parametrize("name,challenge", [
    ("http.quelt.test", "http-01"),
    ("alpn.quelt.test", "tls-alpn-01"),
    ("127.0.0.1", "http-01"),
    ("127.0.0.2", "tls-alpn-01"),
])
def test_obtains_certificate_with_each_challenge(driver, pebble, store, name, challenge):
    log = run(driver, pebble, store, "obtain", name, challenge)
    assert f"Trying to solve {challenge}" in log
    assert "The server validated our request" in log
    for ext in (".crt", ".key", ".json"):
        assert site(store, name, ext).exists(), ext
    assert oct(site(store, name, ".key").stat().st_mode & 0o777) == "0o600"
    _, text = leaf_of(site(store, name, ".crt"))
    assert (f"IP Address:{name}" if name[0].isdigit() else f"DNS:{name}") in text
    meta = json.loads(site(store, name, ".json").read_text())
    assert meta["sans"] == [name]
    assert meta["issuer_data"]["certUrl"].startswith(f"https://127.0.0.1:{pebble.port}/")
    # The account was registered once and is reused by the next order.
    assert (store / "acme" / "127.0.0.1-dir" / "users" / "default" / "default.json").exists()
    # Challenge records and servers are gone once the order is done.
    assert not list((store / "acme" / "127.0.0.1-dir").glob("challenge_tokens/*.json"))


def test_revocation_shows_in_pebble_and_reorder_reuses_the_valid_authorization(driver, pebble,
                                                                                store):
    name = "http.quelt.test"
    if not site(store, name, ".crt").exists():
        run(driver, pebble, store, "obtain", name, "http-01")
    serial, _ = leaf_of(site(store, name, ".crt"))
    assert pebble.cert_status(serial) == "Valid"
    run(driver, pebble, store, "revoke", name)
    assert pebble.cert_status(serial) == "Revoked"
    assert not site(store, name, ".crt").exists()

    log = run(driver, pebble, store, "obtain", name, "http-01")
    assert "authorization already valid; skipping challenge" in log
    assert site(store, name, ".crt").exists()
    # Pebble refused some nonces on the way; every refusal was retried.
    assert any("refused a nonce" in entry for entry in LOG)
