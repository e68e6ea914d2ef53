"""velmora-dnsproxy as a child process, with its standard-error log lines collected."""

import os
import signal
import socket
import subprocess
import threading
import time

from harness.child import die_with_parent, stop_child


def bin_dir():
    """VELMORA_BIN_DIR, else the default preset's build/bin of this checkout."""
    repository = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
    return os.environ.get("VELMORA_BIN_DIR", os.path.join(repository, "build", "bin"))


def proxy_binary():
    return os.path.join(bin_dir(), "velmora-dnsproxy")


def free_udp_port(address):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind((address, 0))
        return probe.getsockname()[1]


def _udp_bound(address, port):
    """True when some socket is bound to address:port over UDP (IPv4)."""
    wanted = f"{socket.inet_aton(address)[::-1].hex().upper()}:{port:04X}"
    try:
        with open("/proc/net/udp", encoding="ascii") as table:
            return any(line.split()[1] == wanted for line in table.readlines()[1:])
    except OSError:
        return False


class ProxyProcess:
    """Starts the proxy listening on `address` (a free UDP port is picked) with the given
    upstreams and token, at log level info; stops it with SIGTERM on exit. `lines` holds every
    standard-error line so far."""

    READY_LINE = "LIFECYCLE startProxy end (success)"

    def __init__(self, address, upstreams, token=1234567, extra_args=(), log_level="info"):
        self.address = address
        self.port = free_udp_port(address)
        self.token = token
        args = [proxy_binary(), "--listen", f"{address}:{self.port}", "--log-level", log_level]
        for upstream in upstreams:
            args += ["--upstream", upstream]
        if token is not None:
            args += ["--token", str(token)]
        self.args = args + list(extra_args)
        self.process = None
        self.returncode = None
        self._lines = []
        self._cond = threading.Condition()
        self._reader = None

    @property
    def endpoint(self):
        return (self.address, self.port)

    def __enter__(self):
        self.process = subprocess.Popen(
            self.args,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            preexec_fn=die_with_parent,
        )
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.process.poll() is None:
            if _udp_bound(self.address, self.port) and self.has_line(self.READY_LINE):
                return self
            time.sleep(0.05)
        self.stop()
        raise RuntimeError(
            f"proxy did not start ({' '.join(self.args)}), exit {self.returncode}:\n"
            + "\n".join(self.lines())
        )

    def __exit__(self, exc_type, *exc):
        self.stop()
        reports = self.sanitizer_reports()
        if reports and exc_type is None:
            raise AssertionError("sanitizer report from the proxy:\n" + "\n".join(reports))
        return False

    SANITIZER_MARKERS = ("AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:")

    def sanitizer_reports(self):
        """Lines of a sanitizer report (builds with VELMORA_SANITIZE), so the test fails."""
        markers = self.SANITIZER_MARKERS
        return [line for line in self.lines() if any(mark in line for mark in markers)]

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

    def wait_for_line(self, message, timeout=5.0, count=1):
        deadline = time.monotonic() + timeout
        with self._cond:
            while sum(1 for line in self._lines if line.endswith(message)) < count:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return False
                self._cond.wait(remaining)
            return True

    def messages_among(self, messages):
        """The lines that end with one of `messages`, reduced to that message, in order."""
        found = []
        for line in self.lines():
            for message in messages:
                if line.endswith(message):
                    found.append(message)
                    break
        return found

    # -- lifetime -----------------------------------------------------------------------------
    def alive(self):
        return self.process is not None and self.process.poll() is None

    def stop(self, sig=signal.SIGTERM, timeout=15.0):
        """Signals the proxy and waits; kills it if it does not end. Returns its exit code."""
        if self.process is None:
            return None
        self.returncode = stop_child(self.process, self._reader, sig, timeout)
        return self.returncode
