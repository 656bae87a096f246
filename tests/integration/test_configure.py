"""Account and tunnel set-up: `configure` against the fake service (account file, e-mail and
password typed at a terminal, browser identification), `unmanaged configure` and `unmanaged
shutdown` against the fake relay server, and the unattended set-up of `start`."""
import json
import os
import signal
import stat
import subprocess

import pytest

import terminal
from fakes import client_env, make_test_ca, start_edge, start_service, wait_until
from test_start import Run

ACCOUNT = {"email": "ann@example.com", "password": "s3cret-Pass", "apiKey": "api-key-1",
           "hostname": "ann.tunnels.test", "tunnelID": "ab" * 16}
OLD = '{\n\t"version": "v0.13.0",\n\t"key": "old"\n}\n'


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return make_test_ca(tmp_path_factory.mktemp("ca"))


@pytest.fixture(scope="module")
def service(ca):
    with start_service(ca_dir=ca.folder, extra_args=["--account", json.dumps(ACCOUNT)]) as fake:
        fake.control.add_server("edge-a.test", "eu", "127.0.0.1:4431", "server-key-a")
        fake.control.add_server("edge-b.test", "us", "[::1]:4432", "server-key-b")
        fake.control.add_server("edge-full.test", "ap", "127.0.0.1:4433", "k", num_tunnels=5,
                                max_tunnels=5)
        yield fake


@pytest.fixture
def home(tmp_path):
    h = tmp_path / "home"
    h.mkdir()
    return h


def env_for(ca, home, service=None, **extra):
    env = client_env(ca.folder, HOME=str(home), **extra)
    if service is not None:
        env["QUELT_SERVICE_URL"] = service.url
    return env


def run(quelt_bin, *args, env, stdin="", timeout=30):
    return subprocess.run([quelt_bin, *args], input=stdin, capture_output=True, text=True,
                          timeout=timeout, env=env, cwd=env["HOME"])


def account_file(home, **fields):
    path = home / "account.json"
    path.write_text(json.dumps({"email": ACCOUNT["email"], "password": ACCOUNT["password"],
                                "region": "eu", **fields}))
    return path


def mode(path):
    return stat.S_IMODE(path.stat().st_mode)


def test_json_account_file_writes_the_configuration_with_backup(quelt_bin, ca, service, home):
    config = home / "conf" / "config.json"
    config.parent.mkdir()
    config.write_text(OLD)
    (home / "conf" / "config.json.backup").write_text("older backup")
    out = run(quelt_bin, "--config", str(config), "configure", "--json",
              str(account_file(home)), env=env_for(ca, home, service))
    assert out.returncode == 0, out.stdout
    assert out.stdout == f"\nFinished configuring with '{home / 'account.json'}'\n"
    saved = json.loads(config.read_text())
    assert saved == {"version": "v0.14.1", "key": "api-key-1", "hostname": "ann.tunnels.test",
                     "serverKey": "server-key-a", "serverHost": "127.0.0.1:4431"}
    assert config.read_text().startswith('{\n\t"version": "v0.14.1",\n\t"key"')
    assert (home / "conf" / "config.json.backup").read_text() == OLD
    assert mode(config) == 0o600 and mode(home / "conf" / "config.json.backup") == 0o600
    state = service.control.state()
    assert state["joins"][-1]["serverID"] == state["options"]["servers"][0]["server"]["ID"]


JSON_FAILURES = [
    ("not json", "email = ann", None, "Error: invalid auth object - "),
    ("lacks a key", json.dumps({"email": ACCOUNT["email"], "password": "x"}), None,
     "Error: invalid auth object - "),
    ("wrong password", None, {"password": "wrong"},
     "Error: login failure, check network, check credentials or account\n"),
    ("region without a usable server", None, {"region": "ap"},
     "Error: internal error, could not match selection to server\n"),
    ("unknown region", None, {"region": "mars"},
     "Error: internal error, could not match selection to server\n"),
]


@pytest.mark.parametrize("name,raw,fields,message", JSON_FAILURES,
                         ids=[f[0] for f in JSON_FAILURES])
def test_json_failures_leave_the_configuration_as_it_was(quelt_bin, ca, service, home, name, raw,
                                                         fields, message):
    config = home / "config.json"
    config.write_text(OLD)
    if raw is not None:
        (home / "account.json").write_text(raw)
        path = home / "account.json"
    else:
        path = account_file(home, **fields)
    out = run(quelt_bin, "--config", str(config), "configure", "--json", str(path),
              env=env_for(ca, home, service))
    assert out.returncode == 1
    assert out.stdout.startswith(message), out.stdout
    assert config.read_text() == OLD
    assert not (home / "config.json.backup").exists()


def test_refusing_service_and_service_down(quelt_bin, ca, service, home):
    config = home / "config.json"
    service.control.override("/api/v1.0/auth", status=200,
                             body={"status": False, "error": "account suspended"})
    out = run(quelt_bin, "--config", str(config), "configure", "--json",
              str(account_file(home)), env=env_for(ca, home, service))
    assert (out.returncode, out.stdout) == (1, "Error: authentication faild - account suspended\n")
    assert not config.exists()

    down = env_for(ca, home, QUELT_SERVICE_URL="https://127.0.0.1:9")
    out = run(quelt_bin, "--config", str(config), "configure", "--json",
              str(account_file(home)), env=down)
    assert out.returncode == 1
    assert out.stdout == "Error: login failure, check network, check credentials or account\n"
    assert not config.exists()


def test_path_menu_at_the_console(quelt_bin, ca, service, home):
    env = env_for(ca, home, service)
    out = run(quelt_bin, "configure", "--json", str(account_file(home)), env=env, stdin="1\n")
    assert out.returncode == 0, out.stdout
    path = home / ".quelt" / "config.json"
    assert out.stdout.startswith(
        f"Choose a path to the configuration file:\n[1] {path}\n\nInput selection [#]: \n"
        "Finished configuring")
    assert json.loads(path.read_text())["serverKey"] == "server-key-a"
    assert mode(home / ".quelt") == 0o755

    path.unlink()
    out = run(quelt_bin, "configure", env=env, stdin="2\n" * 5)
    assert out.returncode == 1
    assert out.stdout.endswith("\nInput selection [#]: " * 6 + "Error: internal error\n")
    assert not path.exists()

    out = run(quelt_bin, "configure", env=env, stdin="")
    assert (out.returncode, out.stdout.splitlines()[-1]) == (1, "Input selection [#]: Error: "
                                                                "could not read input")


def test_config_folder_that_is_a_file(quelt_bin, ca, service, home):
    (home / "afile").write_text("x")
    out = run(quelt_bin, "--config", str(home / "afile" / "config.json"), "configure", "--json",
              str(account_file(home)), env=env_for(ca, home, service))
    assert (out.returncode, out.stdout) == (
        1, "Error: internal error - path is a file not a directory\n")


class Terminal(terminal.Terminal):
    """The set-up on a terminal, with its log-in prompts."""

    def login(self, email, password):
        self.read_until("Email: ")
        self.type(email + "\n")
        self.read_until("Password: ")
        wait_until(self.echo_off, 5, what="echo off")
        self.type(password + "\n")


def test_email_and_password_at_a_terminal_without_echo(quelt_bin, ca, service, home):
    config = home / "config.json"
    term = Terminal([quelt_bin, "--config", str(config), "configure"],
                    env_for(ca, home, service))
    term.login(ACCOUNT["email"], "Wrong-Guess-1")
    term.read_until("Login failure...")
    term.login(ACCOUNT["email"], ACCOUNT["password"])
    term.read_until("Input selection [#]: ")
    term.type("2\n")
    status, text = term.finish()
    assert status == 0, text
    assert "Wrong-Guess-1" not in text and ACCOUNT["password"] not in text
    assert "Password: Login failure...\r\n" in text
    assert "\r\nAuthenticated!\r\n\r\nChoose the region for the edge server to connect to:\r\n" in text
    assert "\r\nTunnel configuration:\r\n  Hostname: ann.tunnels.test\r\n  Server: [::1]:4432\r\n" \
        "  IPv4: <nil>\r\n  IPv6: ::1\r\n" in text
    assert f"  quelt --config {config} start\r\n  https://ann.tunnels.test\r\n" in text
    saved = json.loads(config.read_text())
    assert (saved["key"], saved["serverKey"], saved["serverHost"]) == (
        "api-key-1", "server-key-b", "[::1]:4432")


def test_five_failed_logins_end_the_set_up(quelt_bin, ca, service, home):
    config = home / "config.json"
    config.write_text(OLD)
    answers = "".join(f"{ACCOUNT['email']}\nnope{i}\n" for i in range(5))
    out = run(quelt_bin, "--config", str(config), "configure", env=env_for(ca, home, service),
              stdin=answers)
    assert out.returncode == 1
    assert out.stdout.count("Login failure...\n") == 5
    assert out.stdout.endswith("Error: max failed attempts to login\n")
    assert config.read_text() == OLD and not (home / "config.json.backup").exists()

    out = run(quelt_bin, "--config", str(config), "configure", env=env_for(ca, home, service),
              stdin="")
    assert out.returncode == 1
    assert out.stdout.endswith("\nEmail: Error: internal error - EOF\n")
    assert config.read_text() == OLD


def test_browser_identification_polls_until_confirmed(quelt_bin, ca, service, home):
    config = home / "config.json"
    proc = subprocess.Popen([quelt_bin, "--config", str(config), "configure", "--url"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            env=env_for(ca, home, service), cwd=str(home))
    try:
        assert proc.stdout.readline() == "\n"
        assert proc.stdout.readline() == "Authenticate client by visiting this URL:\n"
        url = proc.stdout.readline().strip()
        token = url.rsplit("/", 1)[1]
        wait_until(lambda: any(r["path"].endswith(token) for r in service.control.requests()),
                   10, what="a first poll")
        service.control.confirm(token)
        out, _ = proc.communicate("1\n", timeout=20)
    finally:
        proc.kill()
    assert proc.returncode == 0, out
    assert out.startswith("\nIdentified and authenticated!\n\nChoose the region")
    polls = [r for r in service.control.requests() if r["path"].endswith(token)]
    service.control.clear()
    assert len(polls) >= 2
    assert json.loads(config.read_text())["key"] == "api-key-1"


def test_browser_identification_over_quota(quelt_bin, ca, home):
    account = dict(ACCOUNT, maxTunnels=True)
    with start_service(ca_dir=ca.folder, extra_args=["--account", json.dumps(account)]) as svc:
        config = home / "config.json"
        proc = subprocess.Popen([quelt_bin, "--config", str(config), "configure", "--url"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True,
                                env=env_for(ca, home, svc), cwd=str(home))
        try:
            for _ in range(3):
                proc.stdout.readline()
            svc.control.confirm(error="quota reached")
            out, _ = proc.communicate(timeout=20)
        finally:
            proc.kill()
    assert proc.returncode == 1
    assert out == "Error: max tunnels quota was reached, cannot create new tunnels\n"
    assert not config.exists()


@pytest.fixture
def relay(ca):
    with start_edge(ca_dir=ca.folder, server_keys=("k0",), tokens=("reg-token",)) as edge:
        yield edge


def test_unmanaged_configure_with_key_or_registration(quelt_bin, ca, relay, home):
    config = home / "config.json"
    env = env_for(ca, home)
    out = run(quelt_bin, "--config", str(config), "unmanaged", "configure", "--hostname", "h",
              "--key", "k", "--reconnect-wait", "5", env=env)
    assert (out.returncode, out.stdout) == (0, "Unmanaged client configured!\n")
    assert json.loads(config.read_text()) == {"version": "v0.14.1", "unmanaged": True,
                                              "serverKey": "k", "serverHost": "h",
                                              "reconnection": {"interval": 5}}

    out = run(quelt_bin, "--config", str(config), "unmanaged", "configure", "--hostname",
              relay.address, "--registration", "reg-token", "--name", "box", "--id", "dev-1",
              env=env)
    assert out.returncode == 0, out.stdout
    saved = json.loads(config.read_text())
    assert saved["serverHost"] == relay.address and saved["hostname"] == "box.relay.test"
    assert saved["serverKey"] in relay.control.state()["keys"]
    body = relay.control.requests("/api/v1.0/register")[-1]["json"]
    assert (body["token"], body["id"], body["name"]) == ("reg-token", "dev-1", "box")
    assert json.loads((home / "config.json.backup").read_text())["serverKey"] == "k"

    before = config.read_text()
    out = run(quelt_bin, "--config", str(config), "unmanaged", "configure", "--hostname",
              relay.address, "--registration", "bad-token", env=env)
    assert (out.returncode, out.stdout) == (
        1, "Error: response from server - invalid registration token\n")
    assert config.read_text() == before


@pytest.mark.parametrize("args,status,start", [
    ([], 0, "Setup tunnel with unmanaged server"),
    (["--key", "k"], 0, "Setup tunnel with unmanaged server"),
    (["--hostname", "h"], 1, "You must provide a valid registration token!\n\n"),
])
def test_unmanaged_configure_without_what_it_needs(quelt_bin, ca, home, args, status, start):
    config = home / "config.json"
    out = run(quelt_bin, "--config", str(config), "unmanaged", "configure", *args,
              env=env_for(ca, home))
    assert out.returncode == status
    assert out.stdout.startswith(start) or start in out.stdout
    assert not config.exists()


def test_unmanaged_shutdown_deletes_the_key(quelt_bin, ca, relay, home):
    config = home / "config.json"
    config.write_text(json.dumps({"version": "v0.14.1", "unmanaged": True,
                                  "serverHost": relay.address, "serverKey": "k0"}))
    env = env_for(ca, home)
    out = run(quelt_bin, "--config", str(config), "unmanaged", "shutdown", env=env)
    assert (out.returncode, out.stdout) == (
        0, "Deleted authentication key on server, this tunnel is no longer usable.\n")
    assert "k0" not in relay.control.state()["keys"]
    assert relay.control.requests("/api/v1.0/logout")

    out = run(quelt_bin, "--config", str(config), "unmanaged", "shutdown", env=env)
    assert out.returncode == 1
    assert out.stdout.startswith("Error: could not authenticate with server - ")

    config.write_text(json.dumps({"version": "v0.14.1", "key": "a"}))
    out = run(quelt_bin, "--config", str(config), "unmanaged", "shutdown", env=env)
    assert (out.returncode, out.stdout) == (
        1, "Error: command can only be used with unmanaged (self-hosted) configurations.\n")


def test_start_sets_itself_up_from_the_environment(quelt_bin, ca, relay, home, tmp_path):
    config = home / "config.json"
    config.write_text('{"version": "v0.14.1"}\n')
    env = env_for(ca, home, TALVIK_HOSTNAME=relay.address, REGISTRATION_TOKEN="reg-token",
                  TUNNEL_NAME="auto", USE_DOH="TRUE",
                  RECONNECT_ATTEMPTS="3", RECONNECT_INTERVAL="7")
    log = open(tmp_path / "out.txt", "wb")
    proc = subprocess.Popen([quelt_bin, "--config", str(config), "start"], stdout=log,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env,
                            cwd=str(home))
    try:
        relay.control.wait_conns(1)
        saved = json.loads(config.read_text())
    finally:
        proc.kill()
        proc.wait(timeout=5)
        log.close()
    assert saved["unmanaged"] is True and "doh" not in saved
    assert saved["serverHost"] == relay.address and saved["hostname"] == "auto.relay.test"
    assert saved["reconnection"] == {"interval": 7, "attempts": 3}
    assert (home / "config.json.backup").read_text() == '{"version": "v0.14.1"}\n'


# The file is no tunnel of the service yet: the service, here out of reach, is not asked, and
# the signal that ends the tunnel gives its own status.
def test_start_set_up_from_the_environment_ends_well_on_a_signal(quelt_bin, ca, relay, home,
                                                                 tmp_path):
    config = home / "config.json"
    config.write_text('{"version": "v0.14.1"}\n')
    env = env_for(ca, home, TALVIK_HOSTNAME=relay.address, REGISTRATION_TOKEN="reg-token",
                  QUELT_SERVICE_URL="http://127.0.0.1:1")
    run = Run(quelt_bin, config, [], env, tmp_path / "out.txt", cwd=str(home))
    try:
        relay.control.wait_conns(1)
        run.proc.send_signal(signal.SIGINT)
        assert run.wait_exit(10) == 0, run.output()
    finally:
        run.stop()
    assert "Error" not in run.output()
    assert "\nShutting down client gracefully...\n" in run.output()


def test_start_with_a_refused_registration_fails_and_keeps_the_file(quelt_bin, ca, relay, home):
    config = home / "config.json"
    config.write_text('{"version": "v0.14.1"}\n')
    env = env_for(ca, home, TALVIK_HOSTNAME=relay.address, REGISTRATION_TOKEN="wrong")
    out = run(quelt_bin, "--config", str(config), "start", env=env)
    assert (out.returncode, out.stdout) == (1, "invalid registration token\n")
    assert config.read_text() == '{"version": "v0.14.1"}\n'


@pytest.mark.skipif(any(os.path.exists(p) for p in ("/etc/quelt/config.json", "/data/config.json")),
                    reason="a system-wide configuration exists on this machine")
def test_command_without_configuration_runs_the_set_up_first(quelt_bin, ca, service, home):
    # The set-up's answers, then "n" to the shutdown's own question.
    answers = f"1\n{ACCOUNT['email']}\n{ACCOUNT['password']}\n1\nn\n"
    out = run(quelt_bin, "shutdown", env=env_for(ca, home, service), stdin=answers)
    assert out.returncode == 0, out.stdout
    assert out.stdout.endswith("Shutdown tunnel? [y/n]: \nAborting operation\n")
    assert out.stdout.startswith("No configuration file found... running configure steps.\n"
                                 "Choose a path to the configuration file:\n")
    assert "Start the tunnel and visit URL" in out.stdout
    assert json.loads((home / ".quelt" / "config.json").read_text())["key"] == "api-key-1"
