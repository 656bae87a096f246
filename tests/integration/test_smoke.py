import subprocess


def test_binary_runs(quelt_bin):
    out = subprocess.run([quelt_bin], capture_output=True, text=True, timeout=10)
    assert out.returncode == 0
