#!/usr/bin/python3
"""The proxy following its configuration store (--config): a store it cannot use, at start or
later, is logged and leaves the proxy as it is, alive and following the file; a store that
anyone but the proxy's own user could have written is refused; SIGHUP reads it again."""

import os
import shutil
import signal
import struct
import tempfile
import unittest

from harness import runner
from harness.client import UdpClient, make_query
from harness.proxy import ProxyProcess
from harness.store import replace_store, write_store
from harness.upstream import ScriptedUpstream

STARTED = "LIFECYCLE startProxy end (success)"
AT_START = "configuration store not usable, staying stopped until it is: "
WHILE_RUNNING = "configuration store not usable, keeping the current state: "
NOBODY = 65534


def address(case, host):
    return f"127.65.{case}.{host}"


class StoreFolder:
    """A folder of the proxy's own user (mode 0700) holding the store path."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="velmora-store-")
        self.store = os.path.join(self.path, "dnsproxy.plist")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.path)
        return False

    def write(self, content, mode=0o600):
        replace_store(self.store, content, mode)

    def write_enabled(self, token, mode=0o600):
        write_store(self.store, token, mode=mode)

    def refused(self, reason):
        return f"The configuration store {self.store} {reason}"


def carried_token(tagged):
    """The account token at the end of a query the proxy forwarded."""
    return struct.unpack(">I", tagged[-4:])[0]


def store_proxy(case, upstream, folder):
    return ProxyProcess(
        address(case, 1), [upstream.address], token=None,
        extra_args=["--config", folder.store], ready_line=None,
    )


class StoreNotUsableAtStart(unittest.TestCase):
    """Each store is spoiled before the proxy starts: the proxy logs why, stays alive and
    stopped (queries are refused), and starts serving once the store is mended."""

    def spoilers(self, folder):
        outside = tempfile.mkdtemp(prefix="velmora-outside-")
        self.addCleanup(shutil.rmtree, outside)
        elsewhere = os.path.join(outside, "dnsproxy.plist")

        def link_elsewhere():
            folder.write_enabled(1)
            os.replace(folder.store, elsewhere)
            os.symlink(elsewhere, folder.store)

        def unlink_and_write():
            os.unlink(folder.store)
            folder.write_enabled(1)

        cases = [
            ("corrupt", lambda: folder.write(b"not a property list"),
             folder.refused("is not a valid property list"), lambda: folder.write_enabled(1)),
            ("oversized", lambda: folder.write(b" " * (1024 * 1024 + 1)),
             f"Cannot read the configuration store {folder.store}: File too large",
             lambda: folder.write_enabled(1)),
            ("writable by others", lambda: folder.write_enabled(1, mode=0o666),
             folder.refused("is writable by its group or by others (mode 0666); "
                            "only its owner may write it"),
             lambda: os.chmod(folder.store, 0o600)),
            ("a link to a file elsewhere", link_elsewhere,
             folder.refused("is a symbolic link, which is not followed"), unlink_and_write),
            ("in a folder others may write to",
             lambda: (folder.write_enabled(1), os.chmod(folder.path, 0o1777)),
             folder.refused("is in a folder that its group or others may write to (mode 1777)"),
             lambda: os.chmod(folder.path, 0o700)),
        ]
        if os.geteuid() == 0:
            cases.append(
                ("another user's",
                 lambda: (folder.write_enabled(1), os.chown(folder.store, NOBODY, NOBODY)),
                 folder.refused(f"is owned by user {NOBODY}, not by user 0 that reads it"),
                 lambda: os.chown(folder.store, 0, 0)))
        return cases

    def test_spoiled_store_is_logged_and_followed_until_mended(self):
        with StoreFolder() as folder:
            for case, (what, spoil, reason, mend) in enumerate(self.spoilers(folder), start=1):
                with self.subTest(what):
                    spoil()
                    with ScriptedUpstream(address(case, 53)) as upstream, store_proxy(
                        case, upstream, folder
                    ) as proxy, UdpClient(proxy.endpoint) as client:
                        self.assertTrue(proxy.wait_for_line(AT_START + reason), proxy.lines())
                        refused = client.ask(make_query("www.velmora.test"))
                        self.assertEqual(refused.rcode(), 5, "stopped: REFUSED locally")
                        self.assertFalse(proxy.has_line(STARTED))
                        self.assertTrue(proxy.alive())

                        mend()
                        self.assertTrue(proxy.wait_for_line(STARTED), proxy.lines())
                        answer = client.ask(make_query("www.velmora.test"), tries=3)
                        self.assertIsNotNone(answer)
                        self.assertEqual(carried_token(upstream.wait_for_queries(1)[0][1]), 1)
                        self.assertEqual(proxy.stop(), 0)
                    for name in os.listdir(folder.path):
                        os.unlink(os.path.join(folder.path, name))

    def test_unusable_store_while_running_keeps_the_current_state(self):
        with StoreFolder() as folder, ScriptedUpstream(address(20, 53)) as upstream:
            folder.write_enabled(1)
            with store_proxy(20, upstream, folder) as proxy, UdpClient(proxy.endpoint) as client:
                self.assertTrue(proxy.wait_for_line(STARTED), proxy.lines())
                folder.write_enabled(2, mode=0o666)  # someone else's token, through a loose file
                reason = folder.refused(
                    "is writable by its group or by others (mode 0666); only its owner may write it"
                )
                self.assertTrue(proxy.wait_for_line(WHILE_RUNNING + reason), proxy.lines())
                self.assertEqual(os.stat(folder.store).st_mode & 0o777, 0o666, "left as it was")
                self.assertIsNotNone(client.ask(make_query("www.velmora.test"), tries=3))
                self.assertEqual(carried_token(upstream.wait_for_queries(1)[0][1]), 1)
                self.assertEqual(proxy.count_lines(STARTED), 1, "never restarted")


class Sighup(unittest.TestCase):
    def test_sighup_reads_the_store_again_and_never_ends_the_proxy(self):
        with StoreFolder() as folder, ScriptedUpstream(address(30, 53)) as upstream:
            folder.write_enabled(1)
            with store_proxy(30, upstream, folder) as proxy, UdpClient(proxy.endpoint) as client:
                self.assertTrue(proxy.wait_for_line(STARTED), proxy.lines())
                for count in (1, 2):
                    proxy.process.send_signal(signal.SIGHUP)
                    self.assertTrue(
                        proxy.wait_for_line(
                            "SIGHUP: reading the configuration store again", count=count
                        ),
                        proxy.lines(),
                    )
                self.assertIsNotNone(client.ask(make_query("www.velmora.test"), tries=3))
                self.assertEqual(proxy.count_lines(STARTED), 1, "an unchanged store: no restart")
                self.assertEqual(proxy.stop(), 0)
                self.assertTrue(proxy.has_line("LIFECYCLE stopProxy end"), "clean stop after HUP")

    def test_sighup_with_a_fixed_token_is_harmless(self):
        with ScriptedUpstream(address(31, 53)) as upstream, ProxyProcess(
            address(31, 1), [upstream.address]
        ) as proxy, UdpClient(proxy.endpoint) as client:
            proxy.process.send_signal(signal.SIGHUP)
            self.assertTrue(
                proxy.wait_for_line("SIGHUP: no configuration store to read (fixed token)"),
                proxy.lines(),
            )
            self.assertIsNotNone(client.ask(make_query("www.velmora.test"), tries=3))
            self.assertEqual(proxy.stop(), 0)


if __name__ == "__main__":
    runner.main(tools=())
