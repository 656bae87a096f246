"""`windows install`, `uninstall` and `start`: the systemd unit written into an overridden unit
folder, a fake systemctl that records its calls, and the service run against the fake relay
server until its stop signal."""
import grp
import json
import os
import pathlib
import pwd
import re
import shutil
import signal
import subprocess
import tempfile

import pytest

from fakes import client_env, make_test_ca, start_edge, wait_until

KEY = "k0"
INSTALLED = ("Windows service installed.  Use 'Services' program to start/stop and change "
             "auto-start properties for this service.\n")

# Records each call as one line and fails the sub-command named by FAKE_SYSTEMCTL_FAIL.
SYSTEMCTL = """#!/bin/sh
echo "$*" >> "$FAKE_SYSTEMCTL_LOG"
[ "$1" = "$FAKE_SYSTEMCTL_FAIL" ] && { echo "failed: $1" >&2; exit 1; }
exit 0
"""


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return make_test_ca(tmp_path_factory.mktemp("ca"))


@pytest.fixture
def manager(tmp_path):
    units = tmp_path / "units"
    units.mkdir()
    program = tmp_path / "systemctl"
    program.write_text(SYSTEMCTL)
    program.chmod(0o755)
    log = tmp_path / "systemctl.log"

    class Manager:
        unit = units / "Ferrovane.service"

        @staticmethod
        def env(ca, fail=""):
            return client_env(ca.folder, QUELT_SERVICE_DIR=str(units),
                              QUELT_SYSTEMCTL=str(program), FAKE_SYSTEMCTL_LOG=str(log),
                              FAKE_SYSTEMCTL_FAIL=fail, HOME=str(tmp_path))

        @staticmethod
        def calls():
            return log.read_text().splitlines() if log.exists() else []

    return Manager


# The confinement every unit carries.
CONFINED = ("NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=read-only",
            "PrivateTmp=yes", "PrivateDevices=yes", "RestrictSUIDSGID=yes",
            "ProtectKernelTunables=yes", "ProtectKernelModules=yes", "ProtectKernelLogs=yes",
            "ProtectControlGroups=yes",
            "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK")
ANALYZE = shutil.which("systemd-analyze")
# As root, the other local user.
USER = 12345
needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="files of another user need root")


def owner_name():
    return pwd.getpwuid(os.geteuid()).pw_name


def group_name():
    return grp.getgrgid(pwd.getpwuid(os.geteuid()).pw_gid).gr_name


def write_config(folder, **fields):
    path = folder / "config.json"
    path.write_text(json.dumps({"version": "v0.14.1", **fields}))
    return path


def quelt(quelt_bin, env, cwd, *args):
    return subprocess.run([quelt_bin, *args], capture_output=True, text=True, timeout=30,
                          env=env, cwd=str(cwd), stdin=subprocess.DEVNULL)


def test_install_writes_the_unit_and_uninstall_removes_it(quelt_bin, ca, manager, tmp_path):
    folder = tmp_path / "cfg dir"
    folder.mkdir()
    write_config(folder, unmanaged=True, serverHost="relay.test", serverKey=KEY)
    env = manager.env(ca)
    out = quelt(quelt_bin, env, folder, "--config", "config.json", "windows", "install")
    assert (out.returncode, out.stdout) == (0, INSTALLED)
    unit = manager.unit.read_text()
    exe = os.path.realpath(quelt_bin)
    assert (f'ExecStart="{exe}" "windows" "start" "--config" "{folder}/config.json"\n'
            in unit), unit
    for line in ("Restart=on-failure", "RestartSec=5", "SyslogIdentifier=Ferrovane",
                 "WantedBy=multi-user.target",
                 "Description=Ferrovane - Ferrovane client Windows service.",
                 f"User={owner_name()}", f"Group={group_name()}", *CONFINED,
                 f'ReadWritePaths="{folder}"', "CapabilityBoundingSet="):
        assert line + "\n" in unit, unit
    assert "AmbientCapabilities" not in unit
    assert manager.calls() == ["daemon-reload", "enable Ferrovane.service"]

    out = quelt(quelt_bin, env, folder, "--config", "config.json", "windows", "install")
    assert out.returncode == 1
    assert out.stdout.startswith(
        "Error: could not install service - service Ferrovane is already installed")
    assert manager.unit.read_text() == unit and len(manager.calls()) == 2

    out = quelt(quelt_bin, env, folder, "--config", "config.json", "windows", "uninstall")
    assert (out.returncode, out.stdout) == (0, "Windows service uninstalled.\n")
    assert not manager.unit.exists()
    assert manager.calls()[2:] == ["disable --now Ferrovane.service", "daemon-reload"]

    out = quelt(quelt_bin, env, folder, "--config", "config.json", "windows", "uninstall")
    assert (out.returncode, out.stdout) == (
        1, "Error: could not uninstall service - service Ferrovane is not installed\n")


def test_nothing_is_left_half_installed(quelt_bin, ca, manager, tmp_path):
    path = write_config(tmp_path, unmanaged=True, serverHost="relay.test", serverKey=KEY)
    out = quelt(quelt_bin, manager.env(ca, fail="enable"), tmp_path, "--config", str(path),
                "windows", "install")
    assert out.returncode == 1
    assert out.stdout.startswith("Error: could not install service - ")
    # What systemctl itself said is kept.
    assert "enable Ferrovane.service: exit status 1 - failed: enable" in out.stdout
    assert not manager.unit.exists()
    assert manager.calls() == ["daemon-reload", "enable Ferrovane.service", "daemon-reload"]

    manager.unit.write_text("[Unit]\n")
    out = quelt(quelt_bin, manager.env(ca, fail="disable"), tmp_path, "--config", str(path),
                "windows", "uninstall")
    assert out.returncode == 1
    assert out.stdout.startswith("Error: could not uninstall service - ")
    assert manager.unit.read_text() == "[Unit]\n"


def test_install_refuses_a_configuration_path_that_is_not_utf8(quelt_bin, ca, manager, tmp_path):
    folder = tmp_path / os.fsdecode(b"cfg-\xe9")
    folder.mkdir()
    path = write_config(folder, unmanaged=True, serverHost="relay.test", serverKey=KEY)
    out = quelt(quelt_bin, manager.env(ca), tmp_path, "--config", str(path), "windows", "install")
    assert out.returncode == 1
    assert out.stdout.startswith("Error: could not create service shim - service argument "), \
        out.stdout
    assert "not valid UTF-8" in out.stdout
    assert not manager.unit.exists() and manager.calls() == []


def test_install_refuses_a_configuration_that_is_not_valid(quelt_bin, ca, manager, tmp_path):
    path = write_config(tmp_path, unmanaged=True, serverHost="relay.test")
    out = quelt(quelt_bin, manager.env(ca), tmp_path, "--config", str(path), "windows", "install")
    assert (out.returncode, out.stdout) == (
        1, "Error: configuration is not valid, is the tunnel configured?")
    assert not manager.unit.exists() and manager.calls() == []


def test_service_runs_the_tunnel_until_it_is_stopped(quelt_bin, ca, manager, tmp_path):
    with start_edge(tls=False, ca_dir=ca.folder, pool_size=2, server_keys=(KEY,)) as edge:
        path = write_config(tmp_path, unmanaged=True, testing=True, serverHost=edge.address,
                            serverKey=KEY, hostname="svc.relay.test")
        out_path = tmp_path / "out.txt"
        with open(out_path, "wb") as out:
            proc = subprocess.Popen([quelt_bin, "windows", "start", "--config", str(path)],
                                    stdout=out, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL, env=manager.env(ca),
                                    cwd=str(tmp_path))
            try:
                edge.control.wait_conns(2)
                proc.send_signal(signal.SIGTERM)
                status = proc.wait(timeout=10)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait(timeout=5)
        assert status == 0, out_path.read_text()
        wait_until(lambda: edge.control.state()["sessions"][0]["ended"] == "logout", 5,
                   what="log-out")


def test_an_installed_client_puts_its_installed_path_into_the_unit(quelt_bin, ca, manager,
                                                                   tmp_path):
    prefix = tmp_path / "prefix"
    build = os.path.dirname(os.path.realpath(quelt_bin))
    out = subprocess.run(["cmake", "--install", build, "--prefix", str(prefix)],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    installed = prefix / "bin" / "quelt"
    assert os.access(installed, os.X_OK)

    write_config(tmp_path, unmanaged=True, serverHost="relay.test", serverKey=KEY)
    out = quelt(str(installed), manager.env(ca), tmp_path, "--config", "config.json",
                "windows", "install")
    assert (out.returncode, out.stdout) == (0, INSTALLED)
    assert f'ExecStart="{installed}" "windows" "start"' in manager.unit.read_text()


LOW = "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n"


@pytest.mark.parametrize("fields, low", [
    ({}, False),
    ({"gateway": {"http": 80, "tls": 0}}, True),
    ({"gateway": {"http": 8080, "tls": 443}}, True),
    ({"portmaps": [{"port": 5432, "transport": "tcp", "destination": "db", "dstPort": 5432},
                   {"port": 22, "transport": "tcp", "destination": "db", "dstPort": 22}]}, True),
    ({"portmaps": [{"port": 53, "transport": "udp", "destination": "db", "dstPort": 53}]}, False),
    ({"proxies": {"socks": 1080}, "gateway": {"http": 1024, "tls": 0}}, False),
    ({"proxies": {"socks": 1023}}, True),
])
def test_the_unit_binds_a_low_port_only_when_one_is_configured(quelt_bin, ca, manager, tmp_path,
                                                             fields, low):
    folder = tmp_path / "cfg dir"
    folder.mkdir()
    write_config(folder, unmanaged=True, serverHost="relay.test", serverKey=KEY, **fields)
    out = quelt(quelt_bin, manager.env(ca), folder, "--config", "config.json", "windows",
                "install")
    assert (out.returncode, out.stdout) == (0, INSTALLED)
    unit = manager.unit.read_text()
    assert (LOW in unit) == low, unit
    assert ("AmbientCapabilities" in unit) == low
    if not ANALYZE:
        return
    # The unit as systemd reads it: no line it ignores, and rated OK or better.
    verify = subprocess.run([ANALYZE, "verify", str(manager.unit)], capture_output=True,
                            text=True, timeout=60)
    assert "ignoring" not in verify.stderr, verify.stderr
    rated = subprocess.run([ANALYZE, "security", "--offline=true", "--no-pager",
                            str(manager.unit)], capture_output=True, text=True, timeout=60)
    level = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", rated.stdout)
    assert level, rated.stdout + rated.stderr
    assert float(level.group(1)) < 5.0, rated.stdout


@needs_root
@pytest.mark.parametrize("plant", ["config folder", "folder above", "writable folder",
                                   "executable folder"])
def test_install_refuses_what_another_user_can_change(quelt_bin, ca, manager, tmp_path, plant):
    folder = tmp_path / "cfg"
    folder.mkdir()
    path = write_config(folder, unmanaged=True, serverHost="relay.test", serverKey=KEY)
    exe, named = quelt_bin, folder
    if plant == "config folder":
        os.chown(folder, USER, USER)
    elif plant == "folder above":
        # The configuration's own owner is trusted with it, nobody else.
        os.chown(path, USER + 1, USER + 1)
        os.chown(folder, USER, USER)
    elif plant == "writable folder":
        folder.chmod(0o777)
    else:
        other = tmp_path / "other"
        other.mkdir()
        exe = str(other / "quelt")
        shutil.copy2(quelt_bin, exe)
        os.chown(other, USER, USER)
        named = other
    out = quelt(exe, manager.env(ca), tmp_path, "--config", str(path), "windows", "install")
    what = "to run the executable" if plant == "executable folder" else "the configuration"
    assert out.returncode == 1
    assert out.stdout.startswith(f"Error: could not install service - refusing {what}: {named} "), \
        out.stdout
    assert not manager.unit.exists() and manager.calls() == []


@needs_root
def test_the_service_runs_as_the_configurations_owner(quelt_bin):
    home = tempfile.mkdtemp(prefix="quelt-user-")
    try:
        os.chmod(home, 0o755)
        units = os.path.join(home, "units")
        os.mkdir(units)
        program = os.path.join(home, "systemctl")
        with open(program, "w") as f:
            f.write(SYSTEMCTL)
        os.chmod(program, 0o755)
        write_config(pathlib.Path(home), unmanaged=True, serverHost="relay.test",
                     serverKey=KEY)
        for root, dirs, files in os.walk(home):
            for name in [root, *[os.path.join(root, n) for n in dirs + files]]:
                os.chown(name, USER, USER)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
               "QUELT_SERVICE_DIR": units, "QUELT_SYSTEMCTL": program,
               "FAKE_SYSTEMCTL_LOG": os.path.join(home, "systemctl.log")}
        out = subprocess.run([quelt_bin, "--config", os.path.join(home, "config.json"),
                              "windows", "install"], capture_output=True, text=True, timeout=30,
                             env=env, cwd=home, stdin=subprocess.DEVNULL, user=USER, group=USER,
                             extra_groups=[])
        assert (out.returncode, out.stdout) == (0, INSTALLED), out.stderr
        unit = open(os.path.join(units, "Ferrovane.service")).read()
        assert f"\nUser={USER}\nGroup={USER}\n" in unit, unit
        assert f'\nReadWritePaths="{home}"\n' in unit
    finally:
        shutil.rmtree(home, ignore_errors=True)


# Root installing over a user's own configuration gets a unit that runs as that user, who may
# change the configuration but gains nothing by it.
@needs_root
def test_root_installs_a_users_own_configuration_to_run_as_the_user(quelt_bin, ca, manager,
                                                                    tmp_path):
    folder = tmp_path / "cfg"
    folder.mkdir()
    path = write_config(folder, unmanaged=True, serverHost="relay.test", serverKey=KEY)
    for name in (folder, path):
        os.chown(name, USER, USER)
    out = quelt(quelt_bin, manager.env(ca), tmp_path, "--config", str(path), "windows", "install")
    assert (out.returncode, out.stdout) == (0, INSTALLED), out.stdout + out.stderr
    unit = manager.unit.read_text()
    assert f"\nUser={USER}\nGroup={USER}\n" in unit, unit
