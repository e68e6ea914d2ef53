#!/usr/bin/python3
"""--intercept: while the provider runs, every UDP DNS query this machine sends goes to the
proxy, whatever address it was sent to; when the provider stops or the process dies, queries
take their direct path again.

Everything runs in a network namespace of this test's own (the module re-executes itself
under `unshare -n`), with a tun device nobody reads standing for a resolver elsewhere: a
query that reaches it is never answered, so an answer can only come through the proxy."""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

NAMESPACE_MARK = "VELMORA_INTERCEPT_NAMESPACE"
SKIP_EXIT_CODE = 77


def enter_own_network_namespace():
    """Re-executes this module in a new network namespace (as root: `unshare -n`, else in
    a user namespace too); exits 77 where namespaces are not available."""
    if os.environ.get(NAMESPACE_MARK) == "1":
        return
    unshare = shutil.which("unshare")
    command = [unshare, "-n"] if os.geteuid() == 0 else [unshare, "-rn"]
    if unshare is None or subprocess.run(command + ["true"], capture_output=True).returncode:
        print("SKIP: no network namespace of our own (unshare -n / -rn not permitted)")
        sys.exit(SKIP_EXIT_CODE)
    os.environ[NAMESPACE_MARK] = "1"
    os.execv(unshare, command + [sys.executable, os.path.abspath(__file__), *sys.argv[1:]])


enter_own_network_namespace()

# pylint: disable=wrong-import-position
from harness import runner
from harness.child import LoggedChild, die_with_parent
from harness.client import dig as dig_output
from harness.proxy import assert_no_sanitizer_report, proxy_binary
from harness.store import write_store
from harness.upstream import ANSWER_TTL, ScriptedUpstream

PORT = 5399
UPSTREAM = "127.0.0.1"
# The proxies' status files go here, never into this machine's /run.
STATUS_ROOT = tempfile.TemporaryDirectory(prefix="velmora-proxy-root-")
TOKEN = 2718281828
# Addresses on the unread tun device: the "resolvers elsewhere" programs ask.
FOREIGN_V4 = "203.0.113.53"
FOREIGN_V6 = "2001:db8:99::53"
LOOPBACK_STUB = "127.0.0.53"
EXIT_NO_INTERCEPTION = 4


def tool(name):
    """A tool's path; administration tools live in /usr/sbin, which PATH may lack."""
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")


def ip(*args):
    subprocess.run([tool("ip"), *args], check=True, capture_output=True)


def set_up_network():
    """Loopback up and the unread tun device holding the foreign resolvers' networks."""
    ip("link", "set", "lo", "up")
    ip("tuntap", "add", "dev", "vtun0", "mode", "tun")
    ip("addr", "add", "203.0.113.1/24", "dev", "vtun0")
    ip("-6", "addr", "add", "2001:db8:99::1/64", "dev", "vtun0", "nodad")
    ip("link", "set", "vtun0", "up")


def nft(*args, stdin=None):
    return subprocess.run(
        [tool("nft"), *args], input=stdin, capture_output=True, text=True, check=False
    )


def our_tables():
    return nft("list", "tables").stdout.count("table inet velmora")


def owned_table_stands():
    return "flags owner" in nft("list", "table", "inet", "velmora").stdout


def wait_until(predicate, timeout, step=0.02):
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)


def dig(server, name="www.velmora.test", rdtype="A"):
    """Asks `server` port 53 once (1 s): (status, [answer TTLs]), or None without an answer."""
    output = dig_output((server, 53), name, rdtype, "+time=1")
    status = re.search(r"status: (\w+)", output)
    if status is None:
        return None
    ttls = [int(ttl) for ttl in re.findall(r"^\S+\s+(\d+)\s+IN\s+A\s+\S+$", output, re.M)]
    return status.group(1), ttls


def token_record_tail(token):
    """The end of the token record: TYPE 65517, CLASS IN, TTL 0, RDLENGTH 4, the token."""
    return bytes.fromhex("FFED" "0001" "00000000" "0004") + struct.pack(">I", token)


class InterceptingProxy(LoggedChild):
    """velmora-dnsproxy --intercept PORT with its upstream on loopback, started with a token
    or following a store; `wait` waits for the redirect to stand (token) or for the
    listeners (store)."""

    def __init__(self, token=TOKEN, store=None, port=PORT, prefix=()):
        args = [*prefix, proxy_binary(), "--intercept", str(port), "--upstream", UPSTREAM]
        args += ["--root", STATUS_ROOT.name]
        args += ["--config", store] if store else ["--token", str(token)]
        super().__init__(args + ["--log-level", "info"])

    def __enter__(self):
        self.start(preexec_fn=die_with_parent)
        return self

    def wait_intercepting(self):
        if not wait_until(lambda: owned_table_stands() or not self.alive(), 10) or not self.alive():
            self.stop()
            raise RuntimeError("proxy did not intercept:\n" + "\n".join(self.lines()))
        return self

    def __exit__(self, exc_type, *exc):
        self.stop()
        if exc_type is None:
            assert_no_sanitizer_report(self)
        return False


class Interception(unittest.TestCase):
    def assert_direct(self, server=FOREIGN_V4):
        self.assertIsNone(dig(server), f"{server} answered although nothing intercepts")

    def assert_through_proxy(self, upstream, server=FOREIGN_V4):
        before = len(upstream.queries)
        answer = dig(server)
        self.assertIsNotNone(answer, f"no answer for a query to {server}")
        status, ttls = answer
        self.assertEqual(status, "NOERROR")
        self.assertEqual(ttls, [10], f"TTL {ANSWER_TTL} from the upstream is capped")
        queries = upstream.wait_for_queries(before + 1)
        self.assertTrue(queries[-1][1].endswith(token_record_tail(TOKEN)))

    def test_queries_to_any_resolver_go_through_the_proxy_while_it_runs(self):
        self.assert_direct()
        with ScriptedUpstream(UPSTREAM) as upstream, InterceptingProxy() as proxy:
            proxy.wait_intercepting()
            for server in (FOREIGN_V4, FOREIGN_V6, LOOPBACK_STUB):
                with self.subTest(server):
                    self.assert_through_proxy(upstream, server)
            with self.subTest("DoH host"):
                self.assertEqual(dig(FOREIGN_V4, "dns.google"), ("SERVFAIL", []))
            owned = nft("list", "table", "inet", "velmora").stdout
            self.assertIn("flags owner", owned)
            # TCP keeps its direct path: only UDP flows are handed to the provider.
            self.assertNotIn("tcp", owned)

    def test_direct_path_is_back_within_a_second_of_sigterm_or_sigkill_under_load(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(sig.name), ScriptedUpstream(UPSTREAM) as upstream:
                proxy = InterceptingProxy()
                with proxy:
                    proxy.wait_intercepting()
                    self.assert_through_proxy(upstream)
                    with QueryLoad(FOREIGN_V4):
                        proxy.process.send_signal(sig)
                        self.assertTrue(wait_until(lambda: our_tables() == 0, 1.0))
                    proxy.process.wait(10)
                    self.assertEqual(proxy.process.returncode, 0 if sig == signal.SIGTERM else -9)
                self.assert_direct()
                self.assert_direct(FOREIGN_V6)

    def test_the_store_switches_interception_on_and_off(self):
        with tempfile.TemporaryDirectory() as folder, ScriptedUpstream(UPSTREAM) as upstream:
            store = os.path.join(folder, "dnsproxy.plist")
            with InterceptingProxy(store=store) as proxy:
                self.assertTrue(proxy.wait_for_line("LIFECYCLE init DNSProxyProvider"))
                time.sleep(1.5)  # a look at the missing store has happened
                self.assertEqual(our_tables(), 0)
                self.assert_direct()

                write_store(store, TOKEN, enabled=True)
                self.assertTrue(wait_until(lambda: our_tables() == 1, 5), proxy.lines())
                self.assert_through_proxy(upstream)

                write_store(store, TOKEN, enabled=False)
                self.assertTrue(wait_until(lambda: our_tables() == 0, 5), proxy.lines())
                self.assert_direct()

                # Quick flips: never more than our one table, and it ends as the store says.
                with TableWatch() as watch:
                    for flip in range(12):
                        write_store(store, TOKEN, enabled=flip % 2 == 0)
                        time.sleep(0.15 + 0.1 * (flip % 3))
                    write_store(store, TOKEN, enabled=False)
                    self.assertTrue(wait_until(lambda: our_tables() == 0, 5))
                    time.sleep(1.5)
                self.assertLessEqual(watch.most, 1)
                self.assertEqual(our_tables(), 0)
                self.assertEqual(
                    proxy.count_lines("LIFECYCLE startProxy end (success)"),
                    proxy.count_lines("LIFECYCLE stopProxy end"),
                )
                self.assert_direct()

                os.unlink(store)
                write_store(store, TOKEN, enabled=True)
                self.assertTrue(wait_until(lambda: our_tables() == 1, 5))
                self.assert_through_proxy(upstream)
                os.unlink(store)  # gone counts as disabled
                self.assertTrue(wait_until(lambda: our_tables() == 0, 5))
                self.assertEqual(proxy.stop(), 0)


class CarelessAdmin(unittest.TestCase):
    def run_proxy(self, *args, prefix=()):
        result = subprocess.run(
            [*prefix, proxy_binary(), *args, "--upstream", UPSTREAM, "--root", STATUS_ROOT.name],
            capture_output=True,
            text=True,
            timeout=10,
            check=False,
        )
        lines = result.stderr.strip().splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        return result.returncode, lines[0]

    def test_without_cap_net_admin_it_says_so_and_exits_with_its_own_status(self):
        drop = ["setpriv", "--inh-caps=-all", "--bounding-set=-net_admin"]
        for mode in (["--token", "1"], ["--config", "/nonexistent/dnsproxy.plist"]):
            with self.subTest(mode[0]):
                status, line = self.run_proxy("--intercept", str(PORT), *mode, prefix=drop)
                self.assertEqual(status, EXIT_NO_INTERCEPTION)
                self.assertIn("CAP_NET_ADMIN", line)
                self.assertEqual(our_tables(), 0)

    def test_bad_or_used_port_exits_2(self):
        for what, value in (("zero", "0"), ("too large", "65536"), ("a word", "dns")):
            with self.subTest(what):
                self.assertEqual(self.run_proxy("--intercept", value, "--token", "1")[0], 2)
        for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            with self.subTest(address), socket.socket(family, socket.SOCK_DGRAM) as taken:
                taken.bind((address, PORT))
                status, line = self.run_proxy("--intercept", str(PORT), "--token", "1")
                self.assertEqual(status, 2)
                self.assertIn(str(PORT), line)
                self.assertEqual(our_tables(), 0)

    def test_started_twice_the_second_leaves_the_first_intercepting(self):
        with ScriptedUpstream(UPSTREAM), InterceptingProxy() as first:
            first.wait_intercepting()
            status, _ = self.run_proxy("--intercept", str(PORT), "--token", "1")
            self.assertEqual(status, 2, "same port: in use")
            status, line = self.run_proxy("--intercept", str(PORT + 1), "--token", "1")
            self.assertEqual(status, EXIT_NO_INTERCEPTION)
            self.assertIn("another running process", line)
            self.assertEqual(our_tables(), 1)
            self.assertEqual(dig(FOREIGN_V4)[0], "NOERROR")

    def test_a_table_left_by_an_older_version_is_replaced_not_duplicated(self):
        stale = (
            "table inet velmora {\n chain output {\n"
            "  type nat hook output priority -100; policy accept;\n"
            "  udp dport 53 redirect to :1\n }\n}\n"
        )
        for mode in ("token", "store disabled"):
            with self.subTest(mode), ScriptedUpstream(UPSTREAM), tempfile.TemporaryDirectory() as d:
                self.assertEqual(nft("-f", "-", stdin=stale).returncode, 0)
                self.assertEqual(our_tables(), 1)
                if mode == "token":
                    with InterceptingProxy() as proxy:
                        proxy.wait_intercepting()
                        self.assertEqual(our_tables(), 1)
                        self.assertEqual(dig(FOREIGN_V4)[0], "NOERROR")
                else:
                    # Fail open at once: the stale redirect into a dead port goes at start.
                    with InterceptingProxy(store=os.path.join(d, "none.plist")) as proxy:
                        self.assertTrue(wait_until(lambda: our_tables() == 0, 5), proxy.lines())
                        self.assertTrue(proxy.alive())
                self.assertEqual(our_tables(), 0)

    def test_killed_while_installing_leaves_nothing_behind(self):
        with ScriptedUpstream(UPSTREAM):
            for attempt in range(12):
                proxy = InterceptingProxy()
                with self.subTest(attempt=attempt), proxy:
                    time.sleep(0.005 * attempt)
                    proxy.process.kill()
                    proxy.process.wait(10)
                    self.assertTrue(wait_until(lambda: our_tables() == 0, 1.0))
            self.assertIsNone(dig(FOREIGN_V4))


class TableWatch:
    """Samples the number of our tables in a thread until the block ends; `most` is the
    largest count seen."""

    def __init__(self):
        self.most = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.most = max(self.most, our_tables())
            time.sleep(0.01)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(5)
        return False


class QueryLoad:
    """Sends queries to `server` port 53 from many sockets in a thread (bounded: at most
    2000 datagrams, stops with the block)."""

    def __init__(self, server, limit=2000):
        self.server = server
        self.limit = limit
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        header = bytes.fromhex("abcd01000001000000000000")
        query = header + b"\x03www\x07velmora\x04test\x00" + bytes.fromhex("00010001")
        for sent in range(self.limit):
            if self._stop.is_set():
                break
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
                client.sendto(query, (self.server, 53))
            if sent % 50 == 49:
                time.sleep(0.005)

    def __enter__(self):
        self._thread.start()
        time.sleep(0.2)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(5)
        return False


if __name__ == "__main__":
    missing = [name for name in ("nft", "ip", "setpriv") if not tool(name)]
    if missing:
        print(f"SKIP: {', '.join(missing)} not installed (scripts/install-deps.sh installs them)")
        sys.exit(SKIP_EXIT_CODE)
    try:
        set_up_network()
    except subprocess.CalledProcessError as error:
        print(f"SKIP: cannot set up the namespace's network: {error.stderr}")
        sys.exit(SKIP_EXIT_CODE)
    runner.main(tools=("dig",))
