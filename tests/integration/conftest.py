"""Shared fixtures of the integration suite: the built binary and scratch folders."""
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))  # the fakes: `from fakes import start_edge, ...`


@pytest.fixture(scope="session")
def quelt_bin():
    path = os.environ.get("QUELT_BIN") or str(ROOT / "build" / "quelt")
    assert os.path.exists(path), f"quelt binary not built: {path}"
    return path
