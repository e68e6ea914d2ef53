"""BIND `named` in the foreground with a configuration of its own in a temporary directory.

Authoritative only (recursion no) for a few local zones whose records carry a TTL of 3600,
so it never sends traffic anywhere. Also runnable as a program, for the demo:

    named.py --address 127.0.0.1 --port 1253     (writes the configuration, then runs named)
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

try:
    from harness.child import die_with_parent
except ImportError:  # run as a program from scripts/demo.sh
    from child import die_with_parent

ZONE_TTL = 3600

# zone -> (owner relative to the zone, type, data)
ZONES = {
    "velmora.test": [
        ("www", "A", "192.0.2.10"),
        ("www", "AAAA", "2001:db8::10"),
        ("mail", "A", "192.0.2.25"),
        ("txt", "TXT", '"filtered by the velmora test resolver"'),
        ("alias", "CNAME", "www"),
    ],
    "example.test": [
        ("host", "A", "198.51.100.7"),
    ],
}


def _zone_text(zone):
    lines = [
        f"$TTL {ZONE_TTL}",
        f"@ IN SOA ns.{zone}. hostmaster.{zone}. 1 3600 600 86400 {ZONE_TTL}",
        f"@ IN NS ns.{zone}.",
        "ns IN A 127.0.0.1",
    ]
    lines += [f"{owner} IN {rtype} {data}" for owner, rtype, data in ZONES[zone]]
    return "\n".join(lines) + "\n"


def write_config(directory, address, port):
    """Writes named.conf and the zone files into `directory`; returns the path of named.conf."""
    zones = "".join(
        f'zone "{zone}" {{ type primary; file "{directory}/{zone}.zone"; }};\n' for zone in ZONES
    )
    for zone in ZONES:
        with open(os.path.join(directory, f"{zone}.zone"), "w", encoding="ascii") as out:
            out.write(_zone_text(zone))
    conf = f"""options {{
    directory "{directory}";
    pid-file none;
    session-keyfile "{directory}/session.key";
    managed-keys-directory "{directory}";
    listen-on port {port} {{ {address}; }};
    listen-on-v6 {{ none; }};
    recursion no;
    allow-query {{ any; }};
    dnssec-validation no;
    notify no;
    tcp-clients 2000;
    automatic-interface-scan no;
}};
controls {{ }};
{zones}"""
    path = os.path.join(directory, "named.conf")
    with open(path, "w", encoding="ascii") as out:
        out.write(conf)
    return path


# Debian's AppArmor profile for named lets it read and write below /var/cache/bind but not
# in /tmp, so configurations go there when it exists.
BIND_CACHE = "/var/cache/bind"


def make_config_dir():
    parent = BIND_CACHE if os.access(BIND_CACHE, os.W_OK) else None
    return tempfile.mkdtemp(prefix="velmora-named-", dir=parent)


def named_binary():
    if shutil.which("named"):
        return shutil.which("named")
    return "/usr/sbin/named" if os.path.exists("/usr/sbin/named") else None


def _answers_over_tcp(address, port):
    import dns.message
    import dns.query

    query = dns.message.make_query("velmora.test", "SOA")
    try:
        dns.query.tcp(query, address, port=port, timeout=1)
        return True
    except (OSError, EOFError, dns.exception.DNSException):
        return False


class BindServer:
    """A running `named -g`; use as a context manager so it is always stopped."""

    def __init__(self, address="127.0.0.1", port=1253, start_timeout=15.0):
        self.address = address
        self.port = port
        self._start_timeout = start_timeout
        self._dir = None
        self._process = None
        self._log = None

    def __enter__(self):
        binary = named_binary()
        if binary is None:
            raise RuntimeError("BIND named is not installed")
        self._dir = make_config_dir()
        conf = write_config(self._dir, self.address, self.port)
        self._log = open(os.path.join(self._dir, "named.log"), "w+b")
        self._process = subprocess.Popen(
            [binary, "-g", "-n", "1", "-c", conf],
            stdout=self._log,
            stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL,
            preexec_fn=die_with_parent,
        )
        deadline = time.monotonic() + self._start_timeout
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                break
            if _answers_over_tcp(self.address, self.port):
                return self
            time.sleep(0.1)
        log = self.log_text()
        self.__exit__(None, None, None)
        raise RuntimeError(f"named did not start answering on {self.address}:{self.port}\n{log}")

    def log_text(self):
        self._log.flush()
        self._log.seek(0)
        return self._log.read().decode("utf-8", "replace")

    def __exit__(self, *exc):
        if self._process is not None and self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait(timeout=10)
        if self._log is not None:
            self._log.close()
        if self._dir is not None:
            shutil.rmtree(self._dir, ignore_errors=True)
        return False


def main():
    parser = argparse.ArgumentParser(description="Run BIND in the foreground as a local resolver.")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=1253)
    parser.add_argument("--dir", help="configuration directory (default: a new one)")
    args = parser.parse_args()
    binary = named_binary()
    if binary is None:
        sys.exit("named is not installed (Debian package bind9)")
    directory = args.dir or make_config_dir()
    os.makedirs(directory, exist_ok=True)
    conf = write_config(directory, args.address, args.port)
    os.execv(binary, [binary, "-g", "-n", "1", "-c", conf])


if __name__ == "__main__":
    main()
