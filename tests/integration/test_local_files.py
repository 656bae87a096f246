"""The files of a configuration folder as several writers and other local users meet them: edits
made beside a running tunnel and by commands at the same time all survive, and nothing is written
through a link planted in the folder."""
import concurrent.futures
import fcntl
import json
import os
import signal
import socket
import subprocess
import threading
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


def hold_edit_lock(config):
    """Holds the edit lock of `config` (its byte of the lock file) as a hung writer would."""
    fd = os.open(f"{config}.lock", os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 1)
    return fd


def test_a_held_edit_lock_is_waited_for_a_bound_then_refused(quelt_bin, tmp_path):
    config = tmp_path / "config.json"
    config.write_text(json.dumps(UNMANAGED))
    fd = hold_edit_lock(config)
    try:
        done = quelt(quelt_bin, config, "ports", "map", "3000", "--port", "80")
    finally:
        os.close(fd)
    holder = f"held by process {os.getpid()}"
    assert done.returncode == 1 and done.stdout.startswith("Error: "), done.stdout
    assert f"{config}.lock" in done.stdout and holder in done.stdout, done.stdout
    assert f"Waiting for the edit lock {config}.lock {holder}" in done.stderr, done.stderr
    assert "portmaps" not in json.loads(config.read_text())
    assert quelt(quelt_bin, config, "ports", "map", "3000", "--port", "80").returncode == 0


@needs_root
def test_a_lock_file_of_another_user_is_refused(quelt_bin, tmp_path):
    config = tmp_path / "config.json"
    config.write_text(json.dumps(UNMANAGED))
    lock = tmp_path / "config.json.lock"
    lock.touch(mode=0o600)
    os.chown(lock, 65534, 65534)
    done = quelt(quelt_bin, config, "ports", "map", "3000", "--port", "80")
    assert done.returncode == 1 and done.stdout.startswith("Error: "), done.stdout
    assert "can be changed by another user" in done.stdout, done.stdout
    assert "portmaps" not in json.loads(config.read_text())


def test_a_save_waiting_on_the_lock_blocks_neither_answers_nor_sigint(plain_edge, start,
                                                                     tmp_path):
    run = start(plain_edge)
    plain_edge.control.wait_conns(POOL)
    config = tmp_path / "cfg" / "config.json"
    rule = {"domain": "api.test", "secure": False, "destination": "127.0.0.1", "port": 8081}
    fd = hold_edit_lock(config)
    try:
        # The save gives up after its bound: the reply says so and the file is as it was.
        created = plain_edge.control.mgmt("POST", API + "/traffic/create",
                                          json_body={"https": [rule]}, timeout=15)
        assert created["json"]["error"] == "failure creating the traffic relays", created
        assert "config.json.lock" in created["json"]["message"], created
        assert domains(config) == []
        # Another save waits; meanwhile the API answers and SIGINT ends the run.
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            pool.submit(plain_edge.control.mgmt, "POST", API + "/traffic/update",
                        json_body={"https": [rule]}, timeout=15)
            wait_until(lambda: run.output().count("Waiting for the edit lock") == 2, 10,
                       what="the second wait")
            listed = plain_edge.control.mgmt("GET", API + "/config", timeout=3)
            assert [r["domain"] for r in listed["json"]["https"]] == ["api.test"], listed
            run.proc.send_signal(signal.SIGINT)
            assert run.wait_exit(timeout=15) == 0, run.output()
    finally:
        os.close(fd)


@pytest.mark.parametrize("kind", ["http", "tcp"])
def test_concurrent_firewall_entries_on_one_rule_are_all_kept(quelt_bin, tmp_path, kind):
    config = tmp_path / "config.json"
    config.write_text(json.dumps({
        **UNMANAGED,
        "https": [{"domain": "fw.test", "secure": False, "destination": "127.0.0.1", "port": 80}],
        "ports": [{"port": 20000, "destination": "127.0.0.1", "dstPort": 22}]}))
    rule = ("--domain", "fw.test") if kind == "http" else ("--port", "20000")
    networks = [f"10.{i}.0.0/16" for i in range(30)]
    with concurrent.futures.ThreadPoolExecutor(len(networks)) as pool:
        done = list(pool.map(lambda net: quelt(quelt_bin, config, "tunnel", kind, "firewall",
                                               "allow", *rule, "--network", net), networks))
    assert all(d.returncode == 0 for d in done), [d.stdout for d in done if d.returncode]
    stored = json.loads(config.read_text())
    entries = (stored["https"] if kind == "http" else stored["ports"])[0]["firewall"]
    assert sorted(e["network"] for e in entries) == sorted(networks)
    assert [e["sequence"] for e in entries] == list(range(1, 31))


def test_api_and_command_rounds_leave_file_and_tunnel_in_agreement(quelt_bin, plain_edge, start,
                                                                  tmp_path):
    start(plain_edge)
    plain_edge.control.wait_conns(POOL)
    config = tmp_path / "cfg" / "config.json"

    def call(path, **lists):
        reply = plain_edge.control.mgmt("POST", API + path, json_body=lists, timeout=15)
        assert reply["json"]["status"] is True, reply

    def command(*args):
        done = quelt(quelt_bin, config, *args)
        assert done.returncode == 0, done.stdout

    def http(domain, port=8080, destination="127.0.0.1"):
        return {"domain": domain, "secure": False, "destination": destination, "port": port}

    def views(name):
        """The entries called `name` (as rules match names) in the file and in the tunnel."""
        tunnel = plain_edge.control.mgmt("GET", API + "/config")["json"]
        found = []
        for source in (json.loads(config.read_text()), tunnel):
            found.append(
                sorted((r["domain"].lower(), r.get("destination"), r.get("port"))
                       for r in source.get("https") or [] if r["domain"].lower() == name) +
                sorted((m["port"], m.get("destination"), m.get("dstPort"))
                       for m in source.get("portmaps") or [] if str(m["port"]) == name))
        return found

    for i in range(4):
        # The server deletes, in other letters, a rule that a command added.
        command("tunnel", "http", "add", "--domain", f"c{i}.test", "--destination", "127.0.0.1",
                "--http", "80")
        call("/traffic/delete", https=[{"domain": f"C{i}.TEST"}])
        file, tunnel = views(f"c{i}.test")
        assert file == tunnel == [], (i, file, tunnel)
        # The server re-creates a rule that the user deleted.
        call("/traffic/create", https=[http(f"k{i}.test")])
        command("tunnel", "http", "rm", "--domain", f"k{i}.test")
        call("/traffic/update", https=[http(f"k{i}.test")])
        file, tunnel = views(f"k{i}.test")
        assert file == tunnel != [], (i, file, tunnel)
        # Different fields changed on each side.
        call("/traffic/create", https=[http(f"u{i}.test")])
        command("tunnel", "http", "add", "--domain", f"u{i}.test", "--destination", "127.0.0.2",
                "--http", "8080")
        call("/traffic/update", https=[http(f"u{i}.test", port=9090)])
        file, tunnel = views(f"u{i}.test")
        assert file == tunnel == [(f"u{i}.test", "127.0.0.1", 9090)], (i, file, tunnel)
        # An update spelled in other letters.
        call("/traffic/create", https=[http(f"f{i}.test")])
        command("ports", "map", str(3100 + i), "--port", "80")
        call("/traffic/update", https=[http(f"F{i}.Test", port=7)])
        file, tunnel = views(f"f{i}.test")
        assert file == tunnel, (i, file, tunnel)
        # The server deletes a port map that a command added.
        call("/traffic/delete", portmaps=[{"port": 3100 + i}])
        file, tunnel = views(str(3100 + i))
        assert file == tunnel == [], (i, file, tunnel)
        # A port map the server made, changed by a command, then by the server.
        port = 3200 + i
        call("/traffic/create", portmaps=[{"port": port, "dstPort": 80, "destination": "a",
                                           "transport": "tcp"}])
        command("ports", "map", str(port), "--port", "81")
        call("/traffic/update", portmaps=[{"port": port, "dstPort": 82, "destination": "a",
                                           "transport": "tcp"}])
        file, tunnel = views(str(port))
        assert file == tunnel == [(port, "a", 82)], (i, file, tunnel)


def test_a_failed_unmanaged_set_up_keeps_an_edit_made_meanwhile(quelt_bin, tmp_path):
    config = tmp_path / "config.json"
    original = {**UNMANAGED, "https": [{"domain": "old.test", "secure": False,
                                        "destination": "127.0.0.1", "port": 80}]}
    config.write_text(json.dumps(original))
    # A server that takes the connection and answers nothing until the edit is made.
    server = socket.create_server(("127.0.0.1", 0))
    release = threading.Event()

    def serve():
        conn, _ = server.accept()
        release.wait(20)
        conn.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    setup = subprocess.Popen(
        [quelt_bin, "--config", str(config), "unmanaged", "configure", "--hostname",
         f"127.0.0.1:{server.getsockname()[1]}", "--registration", "t0ken"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
    try:
        wait_until(lambda: "hostname" not in (json.loads(config.read_text() or "null") or {}),
                   10, what="the set-up's first save")
        added = quelt(quelt_bin, config, "tunnel", "http", "add", "--domain", "side.test",
                      "--destination", "127.0.0.1", "--http", "81")
        assert added.returncode == 0 and "added" in added.stdout, added.stdout
        # Readable all the while.
        for _ in range(20):
            json.loads(config.read_text())
            time.sleep(0.01)
    finally:
        release.set()
        out, _ = setup.communicate(timeout=30)
        server.close()
    assert setup.returncode == 1 and out.startswith("Error: "), out
    stored = json.loads(config.read_text())
    assert stored["hostname"] == UNMANAGED["hostname"], stored
    assert sorted(r["domain"] for r in stored["https"]) == ["old.test", "side.test"], stored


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
