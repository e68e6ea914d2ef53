#!/usr/bin/python3
"""The agent and the proxy together: the agent turns the token of the agent state file into
an enabled configuration store, the proxy started on that store tags queries with the token,
and quitting the agent disables the store, so the proxy stops serving. Also: the VPN wait,
with tun and tap interfaces in a network namespace of the test's own, and signals."""

import os
import plistlib
import shutil
import signal
import stat
import struct
import subprocess
import time
import unittest

import dns.rcode

from agent_process import AgentProcess, AgentRoot, agent_binary
from harness import runner
from harness.client import UdpClient, make_query
from harness.proxy import ProxyProcess, proxy_binary
from harness.store import EXTENSION
from harness.upstream import ScriptedUpstream

TOKEN = 3141592653


def address(case, host):
    """Addresses of this module: 127.67.<case>.<host>."""
    return f"127.67.{case}.{host}"


def token_record_tail(token):
    """The end of the token record: TYPE 65517, CLASS IN, TTL 0, RDLENGTH 4, the token."""
    return bytes.fromhex("FFED" "0001" "00000000" "0004") + struct.pack(">I", token)


def agent_args(root):
    return ["--root", root.path, "--extension", proxy_binary()]


class AgentWithProxy(unittest.TestCase):
    def test_token_reaches_the_wire_and_quit_stops_the_proxy(self):
        with AgentRoot() as root, ScriptedUpstream(address(1, 53)) as upstream:
            root.write_state(TOKEN)
            with AgentProcess(agent_args(root)) as agent:
                store = root.wait_for_store(enabled=True)
                self.assertIsNotNone(store, "\n".join(agent.lines()))
                protocol = store["providerProtocol"]
                self.assertEqual(protocol["providerBundleIdentifier"], EXTENSION)
                self.assertEqual(protocol["providerConfiguration"]["token"], TOKEN)
                self.assertIsInstance(protocol["providerConfiguration"]["deviceName"], str)
                self.assertEqual(stat.S_IMODE(os.stat(root.store).st_mode), 0o600)

                with ProxyProcess(
                    address(1, 1), [address(1, 53)], token=None, extra_args=["--config", root.store]
                ) as proxy, UdpClient(proxy.endpoint) as client:
                    answer = client.ask(make_query("www.velmora.test"), tries=3)
                    self.assertIsNotNone(answer)
                    self.assertEqual(answer.rcode(), dns.rcode.NOERROR)
                    queries = upstream.wait_for_queries(1)
                    self.assertTrue(queries[0][1].endswith(token_record_tail(TOKEN)))

                    self.assertEqual(agent.stop(signal.SIGTERM), 0)
                    self.assertIs(root.read_store()["enabled"], False)
                    self.assertEqual(root.read_store()["providerProtocol"], protocol, "kept, only disabled")
                    self.assertTrue(proxy.wait_for_line("LIFECYCLE stopProxy end", timeout=10))
                    refused = client.ask(make_query("after.velmora.test"), tries=3)
                    self.assertIsNotNone(refused)
                    self.assertEqual(refused.rcode(), dns.rcode.REFUSED)

            # The account token is a secret: the agent's log never shows it.
            for line in agent.lines():
                self.assertNotIn(str(TOKEN), line)
            self.assertTrue(agent.has_line("Activating DNS Proxy with token: <private>"))
            self.assertTrue(agent.has_line("✅ DNS Proxy configuration saved with token: <private>"))


class AgentAlone(unittest.TestCase):
    def test_binary_state_file_and_sigint(self):
        with AgentRoot() as root:
            root.write_state(TOKEN, fmt=plistlib.FMT_BINARY)
            with AgentProcess(agent_args(root)) as agent:
                self.assertIsNotNone(root.wait_for_store(enabled=True), "\n".join(agent.lines()))
                self.assertEqual(agent.stop(signal.SIGINT), 0)
            self.assertIs(root.read_store()["enabled"], False)
            self.assertTrue(agent.has_line("Velmora: shutdown, DNS Proxy deactivated: success"))

    def test_sighup_neither_ends_nor_disturbs_the_agent(self):
        with AgentRoot() as root:
            root.write_state(TOKEN)
            with AgentProcess(agent_args(root)) as agent:
                self.assertIsNotNone(root.wait_for_store(enabled=True), "\n".join(agent.lines()))
                agent.process.send_signal(signal.SIGHUP)
                time.sleep(0.5)
                self.assertIsNone(agent.process.poll(), "the agent ended on SIGHUP")
                self.assertIs(root.read_store()["enabled"], True)
                self.assertEqual(agent.stop(signal.SIGTERM), 0)
            self.assertIs(root.read_store()["enabled"], False)
            self.assertTrue(agent.has_line("Velmora: shutdown, DNS Proxy deactivated: success"))

    def test_no_usable_token_activates_nothing_but_quit_still_disables(self):
        for what, token in (("no state file", None), ("token 0", 0), ("token beyond 32 bits", 2**32)):
            with self.subTest(what), AgentRoot() as root:
                if token is not None:
                    root.write_state(token)
                with AgentProcess(agent_args(root)) as agent:
                    self.assertTrue(agent.wait_for_line("Velmora: token is 0, skipping activation ❌"))
                    time.sleep(0.3)
                    self.assertIsNone(root.read_store())
                    self.assertEqual(agent.stop(), 0)
                self.assertIs(root.read_store()["enabled"], False)

    def test_missing_extension_stops_the_sequence(self):
        with AgentRoot() as root:
            root.write_state(TOKEN)
            args = ["--root", root.path, "--extension", os.path.join(root.path, "absent")]
            with AgentProcess(args) as agent:
                self.assertTrue(agent.wait_for_line("Velmora: SE activation failed at startup ❌"))
                self.assertTrue(agent.has_line("SystemExtensionActivator - extensionNotFound"))
                self.assertIsNone(root.read_store())

    def test_bad_command_lines_exit_2_with_one_message(self):
        for args in (["--frobnicate"], ["--root"], ["--log-level", "loud"]):
            with self.subTest(args=args):
                result = subprocess.run(
                    [agent_binary(), *args], capture_output=True, text=True, timeout=10, check=False
                )
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)


def namespaces_available():
    if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("nsenter") is None:
        return False
    probe = subprocess.run(
        ["unshare", "-n", "sh", "-c", "ip tuntap add dev tun0 mode tun"], capture_output=True, check=False
    )
    return probe.returncode == 0


def in_new_namespace(setup):
    """A command prefix that runs the agent in a network namespace of its own, after the
    shell commands `setup` have made its interfaces."""
    return ["unshare", "-n", "sh", "-c", setup + ' && exec "$@"', "velmora-vpn"]


# A virtual machine's tap device: a tun device in tap mode, up. It is no VPN.
TAP_UP = "ip tuntap add dev tap0 mode tap && ip link set tap0 up"


@unittest.skipUnless(namespaces_available(), "needs root, unshare, nsenter and tun devices in a network namespace")
class AgentWaitsForTheVPN(unittest.TestCase):
    def test_a_tap_device_is_no_vpn(self):
        with AgentRoot() as root:
            root.write_state(TOKEN)
            with AgentProcess(agent_args(root), prefix=in_new_namespace(TAP_UP)) as agent:
                self.assertTrue(
                    agent.wait_for_line("Velmora: VPN not active, activating immediately"),
                    "\n".join(agent.lines()),
                )
                self.assertIsNotNone(root.wait_for_store(enabled=True))
                self.assertEqual(agent.stop(), 0)

    def test_active_vpn_is_waited_for_until_its_interface_goes_down(self):
        with AgentRoot() as root:
            root.write_state(TOKEN)
            # tun0 is an active VPN; the tap device beside it must not keep the wait going.
            prefix = in_new_namespace("ip tuntap add dev tun0 mode tun && ip link set tun0 up && " + TAP_UP)
            with AgentProcess(agent_args(root), prefix=prefix) as agent:
                self.assertTrue(
                    agent.wait_for_line("Velmora: VPN is active, waiting for disconnect..."),
                    "\n".join(agent.lines()),
                )
                time.sleep(0.5)
                self.assertIsNone(root.read_store(), "nothing is written while the VPN is up")
                in_namespace = ["nsenter", "-t", str(agent.process.pid), "-n"]
                subprocess.run(in_namespace + ["ip", "link", "set", "tun0", "down"], check=True)
                self.assertTrue(agent.wait_for_line("Velmora: VPN status changed: 1"), "\n".join(agent.lines()))
                self.assertTrue(agent.wait_for_line("Velmora: VPN disconnected, activating DNS Proxy now"))
                self.assertIsNotNone(root.wait_for_store(enabled=True))
                self.assertEqual(agent.stop(), 0)
            self.assertIs(root.read_store()["enabled"], False)


if __name__ == "__main__":
    runner.main(tools=())
