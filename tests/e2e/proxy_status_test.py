#!/usr/bin/python3
"""What the running proxy reports about itself: the counters in the status file after real
look-ups, read with --status and --status --json, the SIGUSR1 status line, and --status when
no proxy runs, when the one that wrote the file has died, or when the file is unreadable."""

import json
import os
import signal
import subprocess
import tempfile
import time
import unittest

from harness import runner
from harness.client import UdpClient, ask, make_query
from harness.proxy import ProxyProcess, proxy_binary
from harness.upstream import Behaviour, ScriptedUpstream


def address(case, host):
    """Addresses of this module: 127.68.<case>.<host>."""
    return f"127.68.{case}.{host}"


def status(root, *options):
    """velmora-dnsproxy --status under `root`: (exit status, standard output)."""
    done = subprocess.run(
        [proxy_binary(), "--status", "--root", root, *options],
        capture_output=True, text=True, timeout=10, check=False,
    )
    return done.returncode, done.stdout


def status_json(root):
    code, out = status(root, "--json")
    return code, json.loads(out)


class CountersOfRealLookups(unittest.TestCase):
    def test_status_and_the_signal_line_count_what_the_lookups_did(self):
        answering, refusing = address(1, 53), address(1, 2)  # nothing listens on the second
        behaviour = lambda name: Behaviour.SILENT if name.startswith("silent.") else Behaviour.ANSWER
        with ScriptedUpstream(answering, behaviour=behaviour), ProxyProcess(
            address(1, 1), [refusing, answering]
        ) as proxy:
            # Each look-up from a socket of its own: one flow each.
            self.assertIsNotNone(ask(proxy.endpoint, "www.velmora.test", timeout=5))
            with UdpClient(proxy.endpoint) as client:
                client.send(make_query("dns.google").to_wire())
                doh = client.receive(5)
                self.assertEqual(doh[3] & 0x0F, 2, "a DoH bootstrap look-up is answered SERVFAIL")
            with UdpClient(proxy.endpoint) as client:
                client.send(b"\x01\x02\x03")  # shorter than a DNS header
            with UdpClient(proxy.endpoint) as client:
                client.send(make_query("silent.velmora.test").to_wire())
                # The upstream never answers: the proxy gives up after its 5 s.
                self.assertTrue(
                    proxy.wait_for_line("no answer from upstream (timeout) 🆘", timeout=10),
                    proxy.lines(),
                )

            expected = {
                "queries_received": 4,
                "forwarded": 2,
                "answers_returned": 1,
                "answered_locally": 1,
                "dropped_invalid": 1,
                "no_answer_timeouts": 1,
            }
            deadline = time.monotonic() + 10
            while True:  # the file follows within about a second
                code, report = status_json(proxy.own_root)
                if all(report.get(key) == value for key, value in expected.items()):
                    break
                self.assertLess(time.monotonic(), deadline, report)
                time.sleep(0.2)
            self.assertEqual(code, 0)
            self.assertEqual(report["process"], "running")
            self.assertEqual(report["pid"], proxy.process.pid)
            self.assertEqual(report["proxy"], "running")
            self.assertEqual(report["interception"], "off")
            self.assertEqual(report["resolver"], f"{answering}:1253")
            # Every flow met the refusing resolver first, then fell back.
            self.assertGreaterEqual(report["upstream_connect_failures"], 2)
            self.assertGreaterEqual(report["upstream_fallbacks"], 2)
            self.assertEqual(report["datagrams_dropped"], 0)

            code, text = status(proxy.own_root)
            self.assertEqual(code, 0)
            self.assertTrue(text.startswith(f"velmora-dnsproxy is running (pid {proxy.process.pid})\n"))
            self.assertIn("  Forwarded                  2\n", text)

            proxy.process.send_signal(signal.SIGUSR1)
            self.assertTrue(proxy.wait_for_line(" datagrams_dropped=0"), proxy.lines())
            line = next(line for line in proxy.lines() if "STATUS " in line)
            for key, value in expected.items():
                self.assertIn(f" {key}={value} ", line)
            self.assertIn("[default]", line, "written at the default level")

            proxy.process.send_signal(signal.SIGTERM)
            proxy.process.wait(10)
            code, text = status(proxy.own_root)
            self.assertEqual((code, text.split(":")[0]), (3, "velmora-dnsproxy is not running"))


class NotRunning(unittest.TestCase):
    def test_missing_stale_and_unreadable_files_say_which_in_one_line(self):
        with tempfile.TemporaryDirectory() as root:
            folder = os.path.join(root, "run", "velmora")
            path = os.path.join(folder, "status")

            code, text = status(root)
            self.assertEqual(code, 3)
            self.assertEqual(text, f"velmora-dnsproxy is not running: no status file at {path}\n")

            # A proxy killed outright leaves its file behind: it must not pass for running.
            with ProxyProcess(address(2, 1), [address(2, 53)], extra_args=["--root", root]) as proxy:
                self.assertEqual(status(root)[0], 0)
                proxy.process.kill()
                proxy.process.wait(10)
            self.assertTrue(os.path.exists(path))
            code, text = status(root)
            self.assertEqual(code, 3)
            self.assertEqual(
                text,
                f"velmora-dnsproxy is not running: stale status file {path}: "
                f"process {proxy.process.pid} has ended\n",
            )
            code, report = status_json(root)
            self.assertEqual((code, report["process"]), (3, "not running"))
            self.assertIn("stale", report["reason"])

            os.remove(path)
            os.mkdir(path)
            code, text = status(root)
            self.assertEqual(code, 4)
            self.assertEqual(
                text, f"velmora-dnsproxy status unknown: cannot read {path}: not a regular file\n"
            )


if __name__ == "__main__":
    runner.main(tools=())
