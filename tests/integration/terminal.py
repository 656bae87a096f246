"""A program run on a pseudo-terminal, as a person at a console would run it: what it writes,
what is typed, and whether the terminal echoes."""
import os
import pty
import select
import subprocess
import termios
import time


class Terminal:
    """A program on a pseudo-terminal: its output so far, typing, and the echo state."""

    def __init__(self, argv, env):
        self.master, slave = pty.openpty()
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env,
                                     cwd=env["HOME"], close_fds=True)
        os.close(slave)
        self.seen = b""

    def read_until(self, text, timeout=15.0):
        deadline = time.monotonic() + timeout
        while text.encode() not in self.seen:
            left = deadline - time.monotonic()
            assert left > 0, f"no {text!r} in {self.seen!r}"
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:
                    chunk = b""
                assert chunk, f"terminal closed before {text!r}: {self.seen!r}"
                self.seen += chunk

    def echo_off(self):
        return not termios.tcgetattr(self.master)[3] & termios.ECHO

    def type(self, text):
        os.write(self.master, text.encode())

    def finish(self, timeout=15.0):
        status = self.proc.wait(timeout=timeout)
        try:
            while True:
                ready, _, _ = select.select([self.master], [], [], 0.2)
                if not ready:
                    break
                chunk = os.read(self.master, 4096)
                if not chunk:
                    break
                self.seen += chunk
        except OSError:
            pass
        os.close(self.master)
        return status, self.seen.decode(errors="replace")
