"""`edit` against the fake service (managed) and the fake relay server (unmanaged), and
`shutdown` with its confirmation prompt against the fake service."""
import json
import socket
import stat
import subprocess

import pytest

from fakes import client_env, make_test_ca, start_edge, start_service

KEY = "api-key-1"
ACCOUNT = {"email": "ann@example.com", "password": "pw", "apiKey": KEY,
           "hostname": "ann.tunnels.test"}
MANAGED = {"version": "v0.14.1", "key": KEY, "hostname": "ann.tunnels.test",
           "serverHost": "127.0.0.1:4431", "serverKey": "server-key-a"}


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return make_test_ca(tmp_path_factory.mktemp("ca"))


@pytest.fixture(scope="module")
def service(ca):
    with start_service(ca_dir=ca.folder, extra_args=["--account", json.dumps(ACCOUNT)]) as fake:
        yield fake


@pytest.fixture
def relay(ca):
    with start_edge(ca_dir=ca.folder, server_keys=("k0",)) as edge:
        yield edge


def write(tmp_path, config):
    path = tmp_path / "config.json"
    text = json.dumps(config, indent="\t") + "\n"
    path.write_text(text)
    path.chmod(0o644)
    return path, text


def quelt(quelt_bin, ca, service, path, *args, stdin=""):
    env = client_env(ca.folder, QUELT_SERVICE_URL=service.url, HOME=str(path.parent))
    return subprocess.run([quelt_bin, "--config", str(path), *args], input=stdin,
                          capture_output=True, text=True, timeout=30, env=env,
                          cwd=str(path.parent))


def test_managed_edit_renames_on_the_service(quelt_bin, ca, service, tmp_path):
    path, text = write(tmp_path, MANAGED)
    out = quelt(quelt_bin, ca, service, path, "edit", "--name", "web", "--hostname", "ignored")
    assert (out.returncode, out.stdout) == (0, "Tunnel name updated\n")
    assert service.control.state()["edits"][-1] == {"key": KEY, "name": "web"}
    assert path.read_text() == text

    path, _ = write(tmp_path, {**MANAGED, "key": "wrong"})
    out = quelt(quelt_bin, ca, service, path, "edit", "--name", "web")
    assert (out.returncode, out.stdout) == (0, "auth: invalid api key\n")


@pytest.mark.parametrize("args", [[], ["--hostname", "h.example"]])
def test_edit_without_a_name_prints_the_usage(quelt_bin, ca, service, tmp_path, args):
    path, text = write(tmp_path, MANAGED)
    before = len(service.control.state()["edits"])
    out = quelt(quelt_bin, ca, service, path, "edit", *args)
    assert out.returncode == 0
    assert out.stdout.startswith("Update tunnel properties\nUsage: quelt edit")
    assert len(service.control.state()["edits"]) == before
    assert path.read_text() == text


def test_unmanaged_edit_stores_the_hostname_and_logs_out(quelt_bin, ca, service, relay, tmp_path):
    config = {"version": "v0.14.1", "unmanaged": True, "serverHost": relay.address,
              "serverKey": "k0", "hostname": "old.relay.test"}
    path, _ = write(tmp_path, config)
    out = quelt(quelt_bin, ca, service, path, "edit", "--name", "web", "--hostname", "new.example")
    assert (out.returncode, out.stdout) == (0, "Tunnel name updated\n")
    session = relay.control.state()["sessions"][-1]
    assert session["ended"] == "logout"
    assert json.loads(path.read_text())["hostname"] == "new.example"
    assert stat.S_IMODE(path.stat().st_mode) == 0o600

    out = quelt(quelt_bin, ca, service, path, "edit", "--name", "web")
    assert (out.returncode, out.stdout) == (0, "Tunnel name updated\n")
    assert "hostname" not in json.loads(path.read_text())
    edits = relay.control.requests("/api/v1.0/tunnel/edit")
    assert [(r["json"]["Name"], r["json"].get("hostname", "")) for r in edits[-2:]] == [
        ("web", "new.example"), ("web", "")]

    path, text = write(tmp_path, {**config, "serverKey": "unknown"})
    out = quelt(quelt_bin, ca, service, path, "edit", "--name", "web")
    assert out.returncode == 0 and out.stdout.startswith("auth: "), out.stdout
    assert path.read_text() == text


PROMPT = "Shutdown tunnel? [y/n]: "
ABORT = "\nAborting operation\n"


# (answers, status, output, shut down)
ANSWERS = [
    ("Y\n", 0, PROMPT + "Tunnel has been shutdown\n", True),
    (" n \n", 0, PROMPT + ABORT, False),
    ("maybe\n" * 6 + "y\n", 0, PROMPT * 6 + ABORT, False),
    ("maybe\n", 1, PROMPT * 2 + "Error: could not read input\n", False),
]


@pytest.mark.parametrize("answers,status,output,done", ANSWERS,
                         ids=["yes", "no", "six-others", "end-of-input"])
def test_shutdown_asks_first(quelt_bin, ca, service, tmp_path, answers, status, output, done):
    path, text = write(tmp_path, MANAGED)
    before = len(service.control.state()["shutdowns"])
    out = quelt(quelt_bin, ca, service, path, "shutdown", stdin=answers)
    assert (out.returncode, out.stdout) == (status, output)
    shutdowns = service.control.state()["shutdowns"]
    assert len(shutdowns) == before + done
    assert path.exists() != done
    if done:
        copy = tmp_path / "config.json.shutdown"
        assert copy.read_text() == text
        assert stat.S_IMODE(copy.stat().st_mode) == 0o600
        assert shutdowns[-1] == {"key": KEY, "remove": False}
    else:
        assert path.read_text() == text


def test_shutdown_with_rm_replaces_an_older_copy(quelt_bin, ca, service, tmp_path):
    (tmp_path / "config.json.shutdown").write_text("older\n")
    path, text = write(tmp_path, MANAGED)
    out = quelt(quelt_bin, ca, service, path, "shutdown", "--rm", stdin="y\n")
    assert (out.returncode, out.stdout) == (0, PROMPT + "Tunnel has been shutdown and deleted\n")
    assert service.control.state()["shutdowns"][-1] == {"key": KEY, "remove": True}
    assert (tmp_path / "config.json.shutdown").read_text() == text
    assert not path.exists()


def test_shutdown_failures_keep_the_configuration(quelt_bin, ca, service, relay, tmp_path):
    path, text = write(tmp_path, {**MANAGED, "key": "wrong"})
    out = quelt(quelt_bin, ca, service, path, "shutdown", stdin="y\n")
    assert (out.returncode, out.stdout) == (1, PROMPT + "Error: could not authenticate\n")
    assert path.read_text() == text

    path, text = write(tmp_path, MANAGED)
    service.control.override("/api/v1.0/tunnel/shutdown", 200,
                             {"status": False, "message": "", "error": "tunnel is busy"})
    out = quelt(quelt_bin, ca, service, path, "shutdown", stdin="y\n")
    assert (out.returncode, out.stdout) == (1, PROMPT + "Error: tunnel is busy\n")
    assert path.read_text() == text and not (tmp_path / "config.json.shutdown").exists()

    path, text = write(tmp_path, {"version": "v0.14.1", "unmanaged": True,
                                  "serverHost": relay.address, "serverKey": "k0"})
    out = quelt(quelt_bin, ca, service, path, "shutdown", stdin="y\n")
    assert (out.returncode, out.stdout) == (
        1, "Error: this feature is *not* available for unmanaged clients\n")
    assert path.read_text() == text


@pytest.mark.parametrize("args", [["edit", "--name", "web"], ["check"]])
def test_service_down_is_an_error_with_status_1(quelt_bin, ca, tmp_path, args):
    with socket.socket() as s:  # a port nobody listens on
        s.bind(("127.0.0.1", 0))
        down = f"http://127.0.0.1:{s.getsockname()[1]}"
    path, text = write(tmp_path, MANAGED)
    env = client_env(ca.folder, QUELT_SERVICE_URL=down, HOME=str(tmp_path))
    out = subprocess.run([quelt_bin, "--config", str(path), *args], capture_output=True,
                         text=True, timeout=60, env=env, cwd=str(tmp_path),
                         stdin=subprocess.DEVNULL)
    assert out.stdout.startswith("Error: can't connect to ferrovane service\n"), out.stdout
    assert out.returncode == 1
    assert path.read_text() == text
