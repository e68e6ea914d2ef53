"""velmora-dnsproxy as a child process, with its standard-error log lines collected."""

import os
import resource
import shutil
import socket
import tempfile
import time

from harness.child import LoggedChild, die_with_parent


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


SANITIZER_MARKERS = ("AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:")


def assert_no_sanitizer_report(proxy):
    """Fails the test with the lines of a sanitizer report in a proxy's log (builds with
    VELMORA_SANITIZE)."""
    reports = [line for line in proxy.lines() if any(mark in line for mark in SANITIZER_MARKERS)]
    if reports:
        raise AssertionError("sanitizer report from the proxy:\n" + "\n".join(reports))


class ProxyProcess(LoggedChild):
    """Starts the proxy listening on `address` (a free UDP port is picked) with the given
    upstreams and token, at log level info; stops it with SIGTERM on exit. Entering waits for
    the listen socket and `ready_line` (None: the socket alone, for a proxy left stopped).
    `lines` holds every standard-error line so far. `descriptor_limit` caps the proxy's open
    files (soft and hard limit alike). Unless the arguments name a --root, the proxy gets a
    temporary one, so its status file never lands in this machine's /run."""

    READY_LINE = "LIFECYCLE startProxy end (success)"
    WAIT_TIMEOUT = 5.0

    def __init__(
        self, address, upstreams, token=1234567, extra_args=(), log_level="info",
        ready_line=READY_LINE, descriptor_limit=None,
    ):
        self.address = address
        self.descriptor_limit = descriptor_limit
        self.port = free_udp_port(address)
        self.token = token
        self.ready_line = ready_line
        args = [proxy_binary(), "--listen", f"{address}:{self.port}", "--log-level", log_level]
        for upstream in upstreams:
            args += ["--upstream", upstream]
        if token is not None:
            args += ["--token", str(token)]
        self.own_root = None
        if "--root" not in extra_args:
            self.own_root = tempfile.mkdtemp(prefix="velmora-proxy-root-")
            args += ["--root", self.own_root]
        super().__init__(args + list(extra_args))

    @property
    def endpoint(self):
        return (self.address, self.port)

    def _prepare_child(self):
        die_with_parent()
        if self.descriptor_limit is not None:
            limit = (self.descriptor_limit, self.descriptor_limit)
            resource.setrlimit(resource.RLIMIT_NOFILE, limit)

    def __enter__(self):
        self.start(preexec_fn=self._prepare_child)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.process.poll() is None:
            ready = self.ready_line is None or self.has_line(self.ready_line)
            if _udp_bound(self.address, self.port) and ready:
                return self
            time.sleep(0.05)
        self.stop()
        raise RuntimeError(
            f"proxy did not start ({' '.join(self.args)}), exit {self.returncode}:\n"
            + "\n".join(self.lines())
        )

    def __exit__(self, exc_type, *exc):
        self.stop()
        if self.own_root is not None:
            shutil.rmtree(self.own_root, ignore_errors=True)
        if exc_type is None:
            assert_no_sanitizer_report(self)
        return False

    def messages_among(self, messages):
        """The lines that end with one of `messages`, reduced to that message, in order."""
        found = []
        for line in self.lines():
            for message in messages:
                if line.endswith(message):
                    found.append(message)
                    break
        return found
