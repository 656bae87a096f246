"""The files of a configuration folder as several writers and other local users meet them: edits
made beside a running tunnel and by commands at the same time all survive, and nothing is written
through a link planted in the folder."""
import concurrent.futures
import json
import os
import socket
import subprocess
import time

import pytest

from fakes import wait_until
from test_start import POOL, ca, plain_edge, runs, start, write_config  # noqa: F401

API = "/api/client/v1.0"
UNMANAGED = {"version": "v0.14.1", "unmanaged": True, "hostname": "tunnel.relay.test",
             "serverHost": "relay.test:443", "serverKey": "test-key"}

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="files of another user need root")
# As root, the other local user.
USER = 12345


def quelt(quelt_bin, config, *args):
    return subprocess.run([quelt_bin, "--config", str(config), *args], capture_output=True,
                          text=True, timeout=30, stdin=subprocess.DEVNULL)


def domains(config):
    return sorted(r["domain"] for r in json.loads(config.read_text()).get("https", []))


def test_edit_beside_a_running_tunnel_survives_its_saves(quelt_bin, plain_edge, start, tmp_path):
    run = start(plain_edge)
    plain_edge.control.wait_conns(POOL)
    config = tmp_path / "cfg" / "config.json"
    added = quelt(quelt_bin, config, "tunnel", "http", "add", "--domain", "side.test",
                  "--destination", "127.0.0.1", "--http", "8080")
    assert added.returncode == 0 and "HTTP/S traffic rule added" in added.stdout, added.stdout

    # The running client saves its own change (a rule from the management API) on top.
    rule = {"domain": "api.test", "secure": False, "destination": "127.0.0.1", "port": 8081}
    created = plain_edge.control.mgmt("POST", API + "/traffic/create", json_body={"https": [rule]},
                                      timeout=15)
    assert created["json"]["status"] is True, created
    assert domains(config) == ["api.test", "side.test"]
    # Nothing reloads the file: the running tunnel serves only what it was told.
    listed = plain_edge.control.mgmt("GET", API + "/config")["json"]
    assert [r["domain"] for r in listed["https"]] == ["api.test"]
    # Removing its own rule leaves the other one alone.
    deleted = plain_edge.control.mgmt("POST", API + "/traffic/delete", json_body={"https": [rule]},
                                      timeout=15)
    assert deleted["json"]["status"] is True, deleted
    assert domains(config) == ["side.test"]
    assert run.proc.poll() is None


def test_commands_racing_over_one_file_keep_every_edit(quelt_bin, tmp_path):
    config = tmp_path / "config.json"
    config.write_text(json.dumps(UNMANAGED))
    rounds = 15
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        for i in range(rounds):
            jobs = [
                pool.submit(quelt, quelt_bin, config, "tunnel", "http", "add", "--domain",
                            f"r{i}.test", "--destination", "127.0.0.1", "--http", "80"),
                pool.submit(quelt, quelt_bin, config, "ports", "map", str(3000 + i), "--port",
                            "80"),
                pool.submit(quelt, quelt_bin, config, "policy", "block", "add", "--dstport",
                            str(4000 + i)),
            ]
            for job in jobs:
                assert job.result().returncode == 0, job.result().stdout
    stored = json.loads(config.read_text())
    assert domains(config) == sorted(f"r{i}.test" for i in range(rounds))
    assert sorted(m["port"] for m in stored["portmaps"]) == [3000 + i for i in range(rounds)]
    policy = json.loads((tmp_path / "policy.json").read_text())
    assert sorted(policy["ports"]["blocked"]) == [4000 + i for i in range(rounds)]


def test_stale_temporary_copies_are_removed_on_the_next_save(quelt_bin, tmp_path):
    config = tmp_path / "config.json"
    config.write_text(json.dumps(UNMANAGED))
    stale = tmp_path / ".config.json.tmp-AbC123"
    stale.write_text(json.dumps({**UNMANAGED, "serverKey": "old secret"}))
    other = tmp_path / ".policy.json.tmp-AbC123"
    other.write_text("{}")
    assert quelt(quelt_bin, config, "ports", "map", "3000", "--port", "80").returncode == 0
    assert not stale.exists() and other.exists()


@pytest.mark.parametrize("name", ["config.json.lock", "config.json"])
def test_links_planted_in_the_folder_are_not_followed(quelt_bin, tmp_path, name):
    folder = tmp_path / "cfg"
    folder.mkdir()
    config = folder / "config.json"
    config.write_text(json.dumps(UNMANAGED))
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    target = elsewhere / "planted"
    if name == "config.json":
        (elsewhere / "planted").write_text(json.dumps(UNMANAGED))
        config.unlink()
    os.symlink(target, folder / name)
    before = target.read_bytes() if target.exists() else None
    done = quelt(quelt_bin, config, "ports", "map", "3000", "--port", "80")
    assert done.returncode == 1 and done.stdout.startswith("Error: "), done.stdout
    assert (target.read_bytes() if target.exists() else None) == before
    assert os.path.islink(folder / name)


def owners(folder):
    return {p.name: (os.lstat(p).st_uid, os.lstat(p).st_gid) for p in folder.iterdir()}


@needs_root
@pytest.mark.parametrize("name, plant, said", [
    ("access.log", "link to a root file", "too many levels of symbolic links"),
    ("trace.log", "link into a root folder", "too many levels of symbolic links"),
    ("acme.log", "second name of a root file", "file has other links"),
])
def test_root_in_a_users_folder_writes_no_log_through_a_link(plain_edge, start, tmp_path, name,
                                                             plant, said):
    folder = tmp_path / "cfg"
    config = write_config(folder, plain_edge)
    private = tmp_path / "private"
    private.mkdir(mode=0o700)
    secret = private / "secret"
    secret.write_text("root only\n")
    secret.chmod(0o600)
    if plant == "link to a root file":
        os.symlink(secret, folder / name)
    elif plant == "link into a root folder":
        os.symlink(private / "made", folder / name)
    else:
        os.link(secret, folder / name)
    for path in (folder, config):
        os.chown(path, USER, USER)
    run = start(plain_edge, folder=folder, config=config)
    plain_edge.control.wait_conns(POOL)
    run.wait_output(f"Error: could not initialize trace logging - open {folder}/{name}: {said}\n")
    assert secret.read_text() == "root only\n"
    assert sorted(p.name for p in private.iterdir()) == ["secret"]
    # What root made or replaced beside them is the user's.
    assert owners(folder)["config.json"] == (USER, USER)
    assert owners(folder)["config.json.lock"] == (USER, USER)


@needs_root
def test_root_leaves_a_users_own_files_theirs(plain_edge, start, tmp_path):
    folder = tmp_path / "cfg"
    config = write_config(folder, plain_edge)
    for path in (folder, config):
        os.chown(path, USER, USER)
    start(plain_edge, folder=folder, config=config)
    plain_edge.control.wait_conns(POOL)
    # The instance guard's save replaced config.json; the logs and the lock are new.
    wait_until(lambda: "monitor" in json.loads(config.read_text()), 10, what="saved port")
    assert owners(folder) == {name: (USER, USER) for name in (
        "config.json", "config.json.lock", "access.log", "trace.log", "acme.log")}
    assert os.stat(config).st_mode & 0o777 == 0o600


# A save that fails ends with status 1 and says so on an "Error: " line, whichever command made
# it (here the edit lock cannot be had: a link stands in its place).
@pytest.mark.parametrize("args", [
    ["tunnel", "http", "add", "--domain", "a.test", "--webroot", "/w"],
    ["tunnel", "http", "rm", "--domain", "f.test"],
    ["tunnel", "http", "firewall", "allow", "--domain", "f.test", "--network", "10.0.0.0/8"],
    ["tunnel", "tcp", "forward", "--port", "2000", "--destination", "h", "--dstport", "22"],
    ["tunnel", "tcp", "firewall", "rm", "--port", "2000", "--all"],
    ["policy", "block", "add", "--dstport", "22"],
    ["update", "enable"],
], ids=lambda args: "-".join(a for a in args if not a.startswith("-"))[:40])
def test_failed_saves_print_an_error_line(quelt_bin, tmp_path, args):
    folder = tmp_path / "cfg"
    folder.mkdir()
    config = folder / "config.json"
    config.write_text(json.dumps({
        **UNMANAGED, "https": [{"domain": "f.test", "webRoot": "/w"}], "ports": [{"port": 2000}],
        "update": {"enable": False, "version": "v0.15.0", "path": str(tmp_path / "quelt")}}))
    before = config.read_bytes()
    os.symlink(tmp_path / "planted", folder / "config.json.lock")
    done = quelt(quelt_bin, config, *args)
    assert done.returncode == 1
    assert done.stdout.splitlines()[-1].startswith("Error: "), done.stdout
    assert config.read_bytes() == before


# ---- smaller command-line faults -----------------------------------------------------------

def rule_port(config, domain):
    return next(r for r in json.loads(config.read_text())["https"] if r["domain"] == domain)["port"]


def test_numbers_are_decimal_with_leading_zeros_allowed(quelt_bin, tmp_path):
    config = tmp_path / "config.json"
    config.write_text(json.dumps(UNMANAGED))
    for typed, port in (("0443", 443), ("080", 80)):
        done = quelt(quelt_bin, config, "tunnel", "http", "add", "--domain", "a.test",
                     "--destination", "h", "--http", typed)
        assert done.returncode == 0, done.stdout
        assert rule_port(config, "a.test") == port
    done = quelt(quelt_bin, config, "tunnel", "http", "add", "--domain", "a.test",
                 "--destination", "h", "--http", "0x1bb")
    assert done.returncode == 1
    assert rule_port(config, "a.test") == 80


def test_second_factor_without_a_password_is_refused(quelt_bin, tmp_path):
    config = tmp_path / "config.json"
    config.write_text(json.dumps(UNMANAGED))
    done = quelt(quelt_bin, config, "tunnel", "http", "add", "--domain", "a.test",
                 "--destination", "h", "--http", "80", "--enable2FA")
    assert (done.returncode, done.stdout) == (1, "Error: --enable2FA requires --password\n")
    assert "https" not in json.loads(config.read_text())


def test_zero_reconnect_wait_still_backs_off(quelt_bin, tmp_path, start):
    with socket.socket() as s:  # a port nobody listens on
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    config = tmp_path / "cfg" / "config.json"
    config.parent.mkdir()
    config.write_text(json.dumps({**UNMANAGED, "testing": True,
                                  "serverHost": f"127.0.0.1:{port}"}))
    run = start(None, "--reconnect-wait", "0", config=config)
    time.sleep(4)
    attempts = run.output().count("reconnecting (attempt #")
    assert 1 <= attempts <= 4, run.output()[-2000:]
