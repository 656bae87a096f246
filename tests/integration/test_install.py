"""`cmake --install` of the build that made the binary under test: the installed executable is
stripped of its symbols and debugging sections, also without `--strip`, and still runs."""
import os
import pathlib
import shutil
import subprocess

import pytest


def test_install_gives_a_stripped_executable(quelt_bin, tmp_path):
    build = pathlib.Path(quelt_bin).resolve().parent
    if not (build / "cmake_install.cmake").exists() or not shutil.which("readelf"):
        pytest.skip("no CMake build folder beside the binary, or no readelf")
    out = subprocess.run(["cmake", "--install", str(build), "--prefix", str(tmp_path)],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    installed = tmp_path / "bin" / "quelt"
    sections = subprocess.run(["readelf", "-S", "-W", str(installed)], capture_output=True,
                              text=True, timeout=30, check=True).stdout
    assert ".symtab" not in sections and ".debug_info" not in sections
    assert os.path.getsize(installed) < os.path.getsize(quelt_bin) / 2
    version = subprocess.run([str(installed), "version"], capture_output=True, text=True,
                             timeout=10)
    assert (version.returncode, version.stdout) == (0, "v0.14.1\n")
