#!/usr/bin/python3
"""Starting and stopping the proxy process: clean stop on SIGTERM and SIGINT, and command
lines it must refuse."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

import dns.exception
import dns.query

from harness import runner
from harness.child import LoggedChild, die_with_parent
from harness.client import UdpClient, make_query
from harness.proxy import ProxyProcess, free_udp_port, proxy_binary
from harness.upstream import ScriptedUpstream


class CleanStop(unittest.TestCase):
    def test_signal_stops_the_proxy_cleanly_with_a_flow_open(self):
        for case, sig in enumerate((signal.SIGTERM, signal.SIGINT), start=1):
            upstream = ScriptedUpstream(f"127.64.{case}.53")
            with self.subTest(sig.name), upstream, ProxyProcess(
                f"127.64.{case}.1", [upstream.address]
            ) as proxy, UdpClient(proxy.endpoint) as client:
                self.assertIsNotNone(client.ask(make_query("www.velmora.test")))
                connected = upstream.connections
                self.assertEqual(proxy.stop(sig), 0)
                stop_lines = ["LIFECYCLE stopProxy begin", "LIFECYCLE stopProxy end"]
                self.assertEqual(proxy.messages_among(stop_lines), stop_lines)
                self.assertEqual(upstream.connections, connected, "stopping connects nowhere")


class ListenAddresses(unittest.TestCase):
    def test_answers_on_every_listen_address_ipv6_too(self):
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as probe:
            probe.bind(("::1", 0))
            ipv6_port = probe.getsockname()[1]
        with ScriptedUpstream("127.64.11.53") as upstream, ProxyProcess(
            "127.64.11.1", ["127.64.11.53"], extra_args=["--listen", f"[::1]:{ipv6_port}"]
        ):
            answer = None
            for _ in range(3):
                try:
                    query = make_query("www.velmora.test")
                    answer = dns.query.udp(query, "::1", port=ipv6_port, timeout=2)
                    break
                except dns.exception.Timeout:
                    continue
            self.assertIsNotNone(answer, "no answer on [::1]")
            self.assertEqual(answer.answer[0].ttl, 10)
            self.assertEqual(len(upstream.queries), 1)

    @unittest.skipUnless(
        os.geteuid() == 0 and shutil.which("unshare") and shutil.which("ip"),
        "needs root, unshare and ip for a network namespace of the test's own",
    )
    def test_listening_beyond_loopback_is_warned_about_at_the_default_level(self):
        # A wildcard address only inside a network namespace of the test's own.
        root = self.enterContext(tempfile.TemporaryDirectory(prefix="velmora-proxy-root-"))
        command = (
            f"ip link set lo up && exec {proxy_binary()} --token 1 --log-level default "
            f"--listen 0.0.0.0:5353 --listen 127.0.0.1:5354 --listen [::1]:5355 --root {root}"
        )
        proxy = LoggedChild(["unshare", "-n", "sh", "-c", command])
        proxy.start(preexec_fn=die_with_parent)
        try:
            self.assertTrue(
                proxy.wait_for_line(
                    "⚠️ listening on 0.0.0.0:5353, beyond loopback: anyone who can reach it may "
                    "resolve through this proxy with the account's token"
                ),
                proxy.lines(),
            )
            self.assertEqual(
                sum("beyond loopback" in line for line in proxy.lines()), 1, "loopback is fine"
            )
        finally:
            self.assertEqual(proxy.stop(), 0, proxy.lines())


class RefusedCommandLines(unittest.TestCase):
    def run_proxy(self, *args):
        return subprocess.run(
            [proxy_binary(), *args], capture_output=True, text=True, timeout=10, check=False
        )

    def test_bad_options_exit_2_with_one_message(self):
        listen = ["--listen", f"127.64.9.1:{free_udp_port('127.64.9.1')}"]
        cases = [
            ("unknown option", ["--frobnicate"]),
            ("port not a number", ["--listen", "127.64.9.1:dns"]),
            ("port out of range", ["--listen", "127.64.9.1:65536"]),
            ("listen address not an address", ["--listen", "localhost:53"]),
            ("upstream not an address", listen + ["--upstream", "300.1.2.3"]),
            ("token not a number", listen + ["--token", "abc"]),
            ("unknown log level", listen + ["--log-level", "loud"]),
            ("token and store together", listen + ["--token", "1", "--config", "/dev/null"]),
        ]
        for what, args in cases:
            with self.subTest(what):
                result = self.run_proxy(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)

    def test_port_in_use_exits_2(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
            taken.bind(("127.64.10.1", 0))
            listen = f"127.64.10.1:{taken.getsockname()[1]}"
            result = self.run_proxy("--listen", listen, "--token", "1")
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)

    def test_help(self):
        result = self.run_proxy("--help")
        self.assertEqual(result.returncode, 0)
        self.assertIn("--upstream", result.stdout + result.stderr)


if __name__ == "__main__":
    runner.main(tools=())
