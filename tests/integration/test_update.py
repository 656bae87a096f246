"""Self-update end to end: the release list of the fake service (or of the edge server for an
unmanaged tunnel), the HTTPS download, its verification, the update store and the check run."""
import base64
import hashlib
import io
import json
import os
import stat
import subprocess
import tarfile
import zipfile

import pytest

from fakes import client_env, make_test_ca, start_edge, start_service

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DRIVER = os.environ.get("QUELT_API_DRIVER") or os.path.join(ROOT, "build", "tests", "api_driver")
NEW = "v0.15.0"
GOOD_EXE = b"#!/bin/sh\n[ \"$1\" = version ] && echo v0.15.0\nexit 0\n"


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return make_test_ca(tmp_path_factory.mktemp("ca"))


@pytest.fixture(scope="module")
def service(ca):
    with start_service(ca_dir=ca.folder) as fake:
        yield fake


def tar_gz(entries):
    """entries: (name, bytes) for regular files, (name, None, link target) for links."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for entry in entries:
            info = tarfile.TarInfo(entry[0])
            if entry[1] is None:
                info.type, info.linkname = tarfile.SYMTYPE, entry[2]
                tar.addfile(info)
            else:
                info.size, info.mode = len(entry[1]), 0o755
                tar.addfile(info, io.BytesIO(entry[1]))
    return buf.getvalue()


def release(service, data, version=NEW, name="quelt.tar.gz", **fields):
    record = {"version": version, "filename": name, "kind": "Archive", "os": "linux",
              "arch": "x86-64", "fileSize": len(data), "hash": hashlib.sha256(data).hexdigest(),
              "url": f"{service.url}/api/v1.0/files/{name}"}
    record.update(fields)
    return record


def publish(service, releases, files):
    service.control.config(releases=releases, files={
        name: base64.b64encode(data).decode() for name, data in files.items()})


def run_update(ca, folder, config, *words, env=None):
    path = folder / "config.json"
    path.write_text(json.dumps({"version": "v0.14.1", **config}))
    out = subprocess.run([DRIVER, "update", str(path), "v0.14.1", *words], capture_output=True,
                         text=True, timeout=60, env=env or client_env(ca.folder))
    line = json.loads(out.stdout.strip().splitlines()[-1])
    return line, path


def managed_update(ca, service, tmp_path, *words):
    env = client_env(ca.folder, QUELT_SERVICE_URL=service.url)
    return run_update(ca, tmp_path, {"key": "k"}, *words, env=env)


def test_verified_release_is_stored_and_checked(ca, service, tmp_path):
    data = tar_gz([("quelt-v0.15.0/README", b"read me"), ("quelt-v0.15.0/quelt", GOOD_EXE)])
    windows = release(service, b"zip", os="windows", arch="x86-32", name="quelt.zip")
    publish(service, [windows, release(service, data)], {"quelt.tar.gz": data})
    line, _ = managed_update(ca, service, tmp_path, "enable")
    assert line["ok"], line
    stored = tmp_path / "updates" / NEW / "quelt"
    assert line["reply"]["version"] == NEW and line["reply"]["enable"] is True
    assert line["reply"]["path"] == str(stored)
    assert stored.read_bytes() == GOOD_EXE
    assert stat.S_IMODE(stored.stat().st_mode) == 0o755
    assert stat.S_IMODE((tmp_path / "updates" / NEW).stat().st_mode) == 0o755
    assert [p.name for p in (tmp_path / "updates" / NEW).iterdir()] == ["quelt"]


def test_path_climbing_entry_lands_only_at_the_fixed_name(ca, service, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    data = tar_gz([("../../escaped/quelt", GOOD_EXE)])
    publish(service, [release(service, data)], {"quelt.tar.gz": data})
    line, _ = managed_update(ca, service, work)
    assert line["ok"], line
    assert (work / "updates" / NEW / "quelt").read_bytes() == GOOD_EXE
    assert not (tmp_path / "escaped").exists() and not (tmp_path.parent / "escaped").exists()


def corrupt(data):
    return data[:20] + bytes(b ^ 0xFF for b in data[20:40]) + data[40:]


# (name, archive bytes, record changes, words, expected error start)
GOOD = tar_gz([("quelt", GOOD_EXE)])
REFUSED = [
    ("wrong hash", GOOD, {"hash": "0" * 64}, (), "release archive does not match its hash"),
    ("no hash", GOOD, {"hash": ""}, (), "release has no hash"),
    ("hash not sha-256", GOOD, {"hash": "abc"}, (), "release hash is not a SHA-256"),
    ("no size", GOOD, {"fileSize": 0}, (), "release has no file size"),
    ("wrong size", GOOD, {"fileSize": len(GOOD) + 1}, (), "release archive has "),
    ("oversized", GOOD, {"fileSize": 1 << 40}, (), "release archive of "),
    ("plain http", GOOD, {"url": "http://127.0.0.1:9/quelt.tar.gz"}, (),
     "release download URL must use HTTPS"),
    ("not found", GOOD, {"url": "{base}/api/v1.0/files/other.tar.gz"}, (),
     "release download failed: 404"),
    ("no executable", tar_gz([("quelt.sh", GOOD_EXE), ("bin/quelt", None, "/bin/sh")]), {}, (),
     "could not executable in tarball"),
    ("corrupt", corrupt(GOOD), {}, (), "gzip: "),
    ("not gzip", b"PK\x03\x04 a zip, not a tarball", {}, (), "gzip: "),
    ("not newer", GOOD, {"version": "v0.14.1"}, (), "latest release v0.14.1 is not newer"),
    ("below minimum", GOOD, {"version": "v0.11.0"}, ("force",),
     "latest client release on server does not meet minimum version requirement; it must be "
     "newer than v0.11.0"),
    ("other platform", GOOD, {"arch": "arm64"}, (),
     "Warning: could not find a matching release to consider"),
    ("not an archive", GOOD, {"kind": "Debian"}, (),
     "Warning: could not find a matching release to consider"),
    ("version as a path", GOOD, {"version": "v1.0.0/x"}, ("force",),
     "invalid release version"),
]


@pytest.mark.parametrize("name,data,changes,words,error", REFUSED, ids=[r[0] for r in REFUSED])
def test_bad_release_is_refused_with_nothing_stored(ca, service, tmp_path, name, data, changes,
                                                    words, error):
    record = release(service, data)
    record.update({k: v.format(base=service.url) if isinstance(v, str) else v
                   for k, v in changes.items()})
    publish(service, [record], {"quelt.tar.gz": data})
    line, _ = managed_update(ca, service, tmp_path, *words)
    assert not line["ok"]
    assert line["error"].startswith(error), line["error"]
    assert not (tmp_path / "updates").exists()


def test_empty_list_and_forced_same_version(ca, service, tmp_path):
    publish(service, [], {})
    line, _ = managed_update(ca, service, tmp_path)
    assert line["error"] == "no client software releases information returned from server"

    data = tar_gz([("quelt", GOOD_EXE)])
    publish(service, [release(service, data, version="v0.14.1")], {"quelt.tar.gz": data})
    line, _ = managed_update(ca, service, tmp_path, "force")
    assert line["ok"], line
    assert line["reply"]["enable"] is False
    assert (tmp_path / "updates" / "v0.14.1" / "quelt").exists()


def test_failing_check_run_is_an_error_and_the_file_stays(ca, service, tmp_path):
    data = tar_gz([("quelt", b"#!/bin/sh\necho broken >&2\nexit 4\n")])
    publish(service, [release(service, data)], {"quelt.tar.gz": data})
    line, _ = managed_update(ca, service, tmp_path)
    assert line == {"call": "update", "ok": False, "error": "exit status 4"}
    assert (tmp_path / "updates" / NEW / "quelt").exists()


def plant(tmp_path, how):
    """Another user's hand in the store before the update: what is planted, and what the update
    must leave as it was."""
    updates = tmp_path / "updates"
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    if how == "folder of another user":
        (updates / NEW).mkdir(parents=True)
        os.chown(updates / NEW, 65534, 65534)
        return updates / NEW, updates / NEW
    if how == "link at the executable":
        (updates / NEW).mkdir(parents=True)
        os.symlink(elsewhere / "quelt", updates / NEW / "quelt")
        return updates / NEW / "quelt", elsewhere
    os.symlink(elsewhere, updates)  # the store itself a link
    return updates, elsewhere


@pytest.mark.parametrize("how", ["folder of another user", "link at the executable",
                                 "store is a link"])
def test_store_refuses_what_it_did_not_make(ca, service, tmp_path, how):
    if how == "folder of another user" and os.geteuid() != 0:
        pytest.skip("a folder of another user needs root")
    publish(service, [release(service, GOOD)], {"quelt.tar.gz": GOOD})
    named, untouched = plant(tmp_path, how)
    before = sorted(p.name for p in untouched.iterdir())
    line, _ = managed_update(ca, service, tmp_path, "enable")
    assert not line["ok"], line
    assert str(named) in line["error"], line["error"]
    assert sorted(p.name for p in untouched.iterdir()) == before


def test_unmanaged_tunnel_asks_its_relay_server(ca, service, tmp_path):
    data = tar_gz([("quelt", GOOD_EXE)])
    publish(service, [], {"quelt.tar.gz": data})
    with start_edge(ca_dir=ca.folder, server_keys=("k1",)) as edge:
        edge.control.config(releases=[release(service, data)])
        line, _ = run_update(ca, tmp_path, {"unmanaged": True, "serverHost": edge.address,
                                            "serverKey": "k1"})
    assert line["ok"], line
    assert (tmp_path / "updates" / NEW / "quelt").read_bytes() == GOOD_EXE


# --- the update commands ------------------------------------------------------------------------

def update_cmd(quelt_bin, ca, service, path, *args):
    env = client_env(ca.folder, QUELT_SERVICE_URL=service.url, HOME=str(path.parent))
    return subprocess.run([quelt_bin, "--config", str(path), *args], capture_output=True,
                          text=True, timeout=60, env=env, cwd=str(path.parent),
                          stdin=subprocess.DEVNULL)


def test_update_commands_store_switch_and_remove_a_release(quelt_bin, ca, service, tmp_path):
    data = tar_gz([("quelt", GOOD_EXE)])
    publish(service, [release(service, data)], {"quelt.tar.gz": data})
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"version": "v0.14.1", "key": "k"}))
    stored = tmp_path / "updates" / NEW / "quelt"

    out = update_cmd(quelt_bin, ca, service, path, "update", "--enable")
    assert (out.returncode, out.stdout) == (0, f"\nClient binary {NEW} stored in {stored}\n")
    record = json.loads(path.read_text())["update"]
    assert (record["enable"], record["version"], record["path"]) == (True, NEW, str(stored))
    # The next command of this configuration is handed over to the stored client, which prints
    # nothing for "info".
    out = update_cmd(quelt_bin, ca, service, path, "info")
    assert (out.returncode, out.stdout) == (0, "")

    for words, line, enabled in ((["disable"], "\nDisabled updated binary\n", False),
                                 (["enable"], "\nEnabled updated binary\n", True)):
        out = update_cmd(quelt_bin, ca, service, path, "update", *words)
        assert (out.returncode, out.stdout) == (0, line)
        assert json.loads(path.read_text())["update"]["enable"] is enabled

    out = update_cmd(quelt_bin, ca, service, path, "update", "rm")
    assert (out.returncode, out.stdout) == (0, "\nClient update settings removed\n")
    assert "update" not in json.loads(path.read_text())
    assert not (tmp_path / "updates").exists()


NOTHING = "No update client binaries found, nothing to do...\n"


@pytest.mark.parametrize("words", [["enable"], ["disable"], ["rm"]])
def test_update_subcommands_without_a_stored_release(quelt_bin, ca, service, tmp_path, words):
    (tmp_path / "updates" / "v0.15.0").mkdir(parents=True)
    path = tmp_path / "config.json"
    path.write_text('{"version": "v0.14.1", "key": "k"}')
    out = update_cmd(quelt_bin, ca, service, path, "update", *words)
    assert (out.returncode, out.stdout) == (0, NOTHING)
    assert path.read_text() == '{"version": "v0.14.1", "key": "k"}'
    assert (tmp_path / "updates").exists() == (words != ["rm"])


def test_update_refused_leaves_the_configuration_unchanged(quelt_bin, ca, service, tmp_path):
    data = tar_gz([("quelt", GOOD_EXE)])
    publish(service, [release(service, data, version="v0.14.1")], {"quelt.tar.gz": data})
    path = tmp_path / "config.json"
    path.write_text('{"version": "v0.14.1", "key": "k"}')
    out = update_cmd(quelt_bin, ca, service, path, "update")
    assert (out.returncode, out.stdout) == (1, "Error: latest release v0.14.1 is not newer\n")
    assert path.read_text() == '{"version": "v0.14.1", "key": "k"}'
    assert not (tmp_path / "updates").exists()
