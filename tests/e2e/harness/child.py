"""Child processes that cannot outlive the test that started them."""

import ctypes
import signal
import subprocess
import threading
import time

_PR_SET_PDEATHSIG = 1


def die_with_parent():
    """preexec_fn for subprocess.Popen: the kernel sends SIGTERM to the child when the test
    process ends, even if it ends without running its clean-up."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


def stop_child(process, reader, sig=signal.SIGTERM, timeout=15.0):
    """Signals `process` and waits, killing it if it does not end; joins the thread that
    reads its standard error, closes that pipe and returns the exit code."""
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)
    if reader is not None:
        reader.join(5)
    process.stderr.close()
    return process.returncode


class LoggedChild:
    """A child process whose standard-error lines are collected as they come, with the
    queries tests make of them. Subclasses set `args` before `start` and may change the
    default timeouts."""

    WAIT_TIMEOUT = 10.0
    STOP_TIMEOUT = 15.0

    def __init__(self, args):
        self.args = list(args)
        self.process = None
        self.returncode = None
        self._lines = []
        self._cond = threading.Condition()
        self._reader = None

    def start(self, preexec_fn=None):
        self.process = subprocess.Popen(
            self.args,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            preexec_fn=preexec_fn,
        )
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()

    def _read_stderr(self):
        for raw in self.process.stderr:
            with self._cond:
                self._lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()

    # -- log lines ----------------------------------------------------------------------------
    def lines(self):
        with self._cond:
            return list(self._lines)

    def has_line(self, message):
        """True when a line carries exactly this message (the text ends the line)."""
        return any(line.endswith(message) for line in self.lines())

    def count_lines(self, message):
        return sum(1 for line in self.lines() if line.endswith(message))

    def wait_for_line(self, message, timeout=None, count=1):
        """Waits until `count` lines carry this message; False when the timeout passes."""
        deadline = time.monotonic() + (self.WAIT_TIMEOUT if timeout is None else timeout)
        with self._cond:
            while sum(1 for line in self._lines if line.endswith(message)) < count:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return False
                self._cond.wait(remaining)
            return True

    # -- lifetime -----------------------------------------------------------------------------
    def alive(self):
        return self.process is not None and self.process.poll() is None

    def stop(self, sig=signal.SIGTERM, timeout=None):
        """Signals the process and waits; kills it if it does not end. Returns its exit code."""
        if self.process is None:
            return None
        self.returncode = stop_child(
            self.process, self._reader, sig, self.STOP_TIMEOUT if timeout is None else timeout
        )
        return self.returncode
