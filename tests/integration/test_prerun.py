"""The pre-run stages around a command: the hand-over to a stored newer client, the policy
load and the service ping, and the `info` command's report."""
import json
import os
import subprocess

import pytest

from fakes import start_service

VERSION = "v0.14.1"


def run(quelt_bin, *args, home, env=None, timeout=20):
    full = dict(os.environ, HOME=str(home), **(env or {}))
    return subprocess.run([quelt_bin, *args], capture_output=True, text=True, timeout=timeout,
                          env=full, cwd=str(home), stdin=subprocess.DEVNULL)


@pytest.fixture
def home(tmp_path):
    h = tmp_path / "home"
    (h / ".quelt").mkdir(parents=True)
    return h


def write_config(home, **fields):
    path = home / ".quelt" / "config.json"
    path.write_text(json.dumps({"version": VERSION, **fields}, indent="\t") + "\n")
    return path


def stored_client(home, status):
    """A stand-in for a stored newer client: it reports its arguments and exits with `status`."""
    script = home / "stored-client"
    script.write_text(f'#!/bin/sh\necho "stored client: $*"\nexit {status}\n')
    script.chmod(0o755)
    return script


@pytest.mark.parametrize("status", [0, 3])
def test_hand_over_runs_the_stored_client_and_takes_its_status(quelt_bin, home, status):
    script = stored_client(home, status)
    config = write_config(home, unmanaged=True, update={
        "enable": True, "version": "v0.99.0", "path": str(script),
        "lastUpdate": "2026-01-01T00:00:00Z"})
    out = run(quelt_bin, "--config", str(config), "info", home=home)
    assert out.returncode == status
    lines = out.stdout.splitlines()
    assert lines[0] == f"stored client: --is-updated --config {config} info"
    assert lines[1:] == ([] if status == 0 else [f"Error: exit status {status}"])
    assert json.loads(config.read_text())["update"]["enable"] is True


def test_hand_over_that_cannot_start_falls_back_to_this_client(quelt_bin, home):
    folder = home / "not-a-program"
    folder.mkdir()
    write_config(home, unmanaged=True, hostname="h.example", update={
        "enable": True, "version": "v0.99.0", "path": str(folder)})
    out = run(quelt_bin, "info", home=home)
    assert out.returncode == 1
    assert out.stdout.startswith("Error: fork/exec ")
    assert "\n>> Executing host-installed client <<\n\nClient:\n\tHostname: h.example\n" in out.stdout


def test_hand_over_happens_once_whatever_the_words(quelt_bin, home):
    """The stored client stands in by running this client again with what it was given; each
    run is counted, and a run that hands over again would be counted once more."""
    runs = home / "runs"
    script = home / "stored-client"
    script.write_text(f'#!/bin/sh\necho run >> {runs}\n'
                      f'[ "$(wc -l < {runs})" -gt 5 ] && exit 9\nexec {quelt_bin} "$@"\n')
    script.chmod(0o755)
    config = write_config(home, unmanaged=True, hostname="h.example", update={
        "enable": True, "version": "v0.99.0", "path": str(script)})
    # A command that takes a word, so that "--" can stand before it.
    run(quelt_bin, "--config", str(config), "ports", "map", "rm", "--", "8080", home=home)
    assert runs.read_text() == "run\n"


def other_user_can_change(home, script, how):
    if how == "mode 0777":
        script.chmod(0o777)
    elif how == "folder of another user":
        os.chown(script.parent, 65534, 65534)
    elif how == "file of another user":
        os.chown(script, 65534, 65534)
    elif how == "link":
        real = home / "real-client"
        script.rename(real)
        script.symlink_to(real)
    return {"mode 0777": script, "file of another user": script, "link": script,
            "folder of another user": script.parent}[how]


@pytest.mark.parametrize("how", ["mode 0777", "link", "file of another user",
                                 "folder of another user"])
def test_stored_client_another_user_can_change_is_not_run(quelt_bin, home, how):
    if how.endswith("another user") and os.geteuid() != 0:
        pytest.skip("files of another user need root")
    folder = home / "updates"
    folder.mkdir()
    script = stored_client(folder, 0)
    named = other_user_can_change(folder, script, how)
    write_config(home, unmanaged=True, hostname="h.example", update={
        "enable": True, "version": "v0.99.0", "path": str(script)})
    out = run(quelt_bin, "info", home=home)
    assert out.returncode == 1
    assert out.stdout.startswith(f"Error: refusing to run the stored client: {named} "), out.stdout
    assert "--is-updated" not in out.stdout  # what the stored client would have printed
    assert "\n>> Executing host-installed client <<\n\nClient:\n\tHostname: h.example\n" in out.stdout


CLEARED = [
    ("missing", "v0.99.0", False,
     "Warning: updated client release info in configuration is invalid, clearing...\n"),
    ("older", "v0.13.0", True,
     "Info: version of this client is newer than update in the configuration file, "
     "removing...\n"),
    ("equal", VERSION, True,
     "Info: version of this client is newer than update in the configuration file, "
     "removing...\n"),
]


@pytest.mark.parametrize("name,version,exists,message", CLEARED, ids=[c[0] for c in CLEARED])
def test_unusable_update_record_is_dropped(quelt_bin, home, name, version, exists, message):
    script = stored_client(home, 0) if exists else home / "gone"
    config = write_config(home, unmanaged=True, update={
        "enable": True, "version": version, "path": str(script)})
    out = run(quelt_bin, "info", home=home)
    assert out.returncode == 0
    assert out.stdout.startswith(message)
    assert "stored client" not in out.stdout
    assert "update" not in json.loads(config.read_text())


# `update` itself runs here and fails for want of a relay server to ask for releases.
@pytest.mark.parametrize("args,status", [(["update"], 1), (["update", "enable"], 0),
                                         (["info", "--is-updated"], 0)])
def test_no_hand_over_for_update_commands_or_a_handed_over_run(quelt_bin, home, args, status):
    script = stored_client(home, 7)
    write_config(home, unmanaged=True, update={
        "enable": True, "version": "v0.99.0", "path": str(script)})
    out = run(quelt_bin, *args, home=home)
    assert "stored client" not in out.stdout
    assert out.returncode == status, out.stdout


def test_disabled_update_is_kept_and_not_run(quelt_bin, home):
    script = stored_client(home, 7)
    config = write_config(home, unmanaged=True, update={
        "enable": False, "version": "v0.99.0", "path": str(script)})
    out = run(quelt_bin, "info", home=home)
    assert out.returncode == 0 and "stored client" not in out.stdout
    assert json.loads(config.read_text())["update"]["enable"] is False


def test_policy_folder_warns_and_malformed_policy_stops(quelt_bin, home):
    write_config(home, unmanaged=True)
    policy = home / ".quelt" / "policy.json"
    policy.mkdir()
    out = run(quelt_bin, "info", home=home)
    assert out.returncode == 0
    assert out.stdout.startswith(f"Warning: {home}/.quelt/policy.json expected to be a file\n")
    assert "Client:\n" in out.stdout

    policy.rmdir()
    policy.write_text('{"ports": {"allowed": ["80"]}}')
    out = run(quelt_bin, "info", home=home)
    assert out.returncode == 1
    assert out.stdout.startswith(f"Using path '{home}/.quelt/policy.json' for policy:\n\nError: ")
    assert "Client:" not in out.stdout


def test_ping_runs_only_for_managed_configurations(quelt_bin, home):
    with start_service(tls=False) as service:
        write_config(home, key="k", hostname="h.example", serverKey="s", serverHost="127.0.0.1")
        # check's own lookups stay on loopback.
        env = {"QUELT_SERVICE_URL": service.url, "QUELT_DOH_SERVER": "127.0.0.1:1"}
        out = run(quelt_bin, "check", home=home, env=env)
        assert "can't connect" not in out.stdout
        # The pre-run pings once, before the command's own log-ins.
        paths = [r["path"] for r in service.control.requests()]
        assert paths[0] == "/api/v1.0/ping" and paths.count("/api/v1.0/ping") == 1

        service.control.override("/api/v1.0/ping", status=503, body={"status": False})
        out = run(quelt_bin, "check", home=home, env=env)
        assert out.stdout.startswith("Error: can't connect to ferrovane service\n")
        assert "Running client and networks test" in out.stdout  # the command still ran

        service.control.clear()
        write_config(home, unmanaged=True, serverKey="s", serverHost="127.0.0.1")
        run(quelt_bin, "check", home=home, env=env)
        assert service.control.requests() == []


RULES = {
    "https": [{"domain": "a.example", "secure": True, "destination": "127.0.0.1",
               "http": 8080}],
    "ports": [{"port": 20022, "destination": "10.0.0.5", "dstPort": 22}],
    "portmaps": [{"port": 5432, "transport": "tcp", "destination": "db", "dstPort": 5432}],
}


def test_info_prints_the_client_and_its_tables(quelt_bin, home):
    write_config(home, key="k", hostname="t.example", serverKey="s", serverHost="127.0.0.1",
                 unmanaged=True, **RULES)
    out = run(quelt_bin, "info", home=home)
    assert out.returncode == 0
    text = out.stdout
    assert text.startswith(
        "Client:\n\tHostname: t.example\n\tServer: 127.0.0.1\n\tIPv4: 127.0.0.1\n"
        "\tIPv6: <nil>\n\nHTTP services:\n+")
    http, rest = text.split("\nTCP services:\n")
    tcp, maps = rest.split("\nPort Mappings:\n")
    assert "a.example" in http and http.endswith("+\n")
    assert "20022" in tcp and "10.0.0.5" in tcp and tcp.endswith("+\n")
    assert "5432" in maps and "db" in maps and maps.endswith("+\n")


@pytest.mark.parametrize("server,v4,v6", [("", "<nil>", "<nil>"), ("[::1]:443", "<nil>", "::1")])
def test_info_without_rules_and_unresolved_hosts(quelt_bin, home, server, v4, v6):
    write_config(home, unmanaged=True, serverHost=server, portmaps=RULES["portmaps"])
    out = run(quelt_bin, "info", home=home)
    assert out.stdout == (
        f"Client:\n\tHostname: \n\tServer: {server}\n\tIPv4: {v4}\n\tIPv6: {v6}\n\n"
        "Port Mappings:\n" + out.stdout.split("Port Mappings:\n", 1)[1])
    assert "services" not in out.stdout
