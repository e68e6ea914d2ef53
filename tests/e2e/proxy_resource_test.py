#!/usr/bin/python3
"""What the proxy holds stays bounded whatever its peers do: an upstream that stops reading,
an upstream that sends frames too short to be answers, and one local program holding
thousands of client sockets against a descriptor limit of 1,024."""

import os
import resource
import selectors
import socket
import threading
import time
import unittest

from harness import runner
from harness.client import UdpClient, make_query
from harness.proxy import ProxyProcess
from harness.upstream import Behaviour, ScriptedUpstream

# A sanitizer's allocator keeps freed memory in quarantine (AddressSanitizer holds up to
# 256 MB), so resident memory says nothing about the proxy there; every other check stays.
MEMORY_TELLS = not os.environ.get("VELMORA_SANITIZE")


def status_kib(pid, field):
    """A VmRSS-style field of /proc/PID/status, in KiB."""
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def long_query(number):
    """A query of about 270 bytes: four 60-letter labels."""
    name = ".".join([f"{number:060d}"] + ["a" * 60] * 3)
    return make_query(name, use_edns=False).to_wire()


class UpstreamThatStopsReading(unittest.TestCase):
    FLOOD_SECONDS = 6

    def test_memory_stays_bounded_and_the_client_gets_a_new_flow(self):
        # The first connection stops reading after its first query; later ones answer.
        stopped = threading.Event()

        def behaviour(_name):
            if stopped.is_set():
                return Behaviour.ANSWER
            stopped.set()
            return Behaviour.STOP_READING

        with ScriptedUpstream("127.63.7.53", behaviour=behaviour) as upstream, ProxyProcess(
            "127.63.7.1", ["127.63.7.53"], log_level="default", ready_line=None
        ) as proxy, UdpClient(proxy.endpoint) as client:
            pid = proxy.process.pid
            baseline = status_kib(pid, "VmRSS")
            # One client socket floods the connection the upstream no longer reads: tens of
            # megabytes, far past the kernel's socket buffers. Bounded in time.
            template = bytearray(long_query(0))
            deadline = time.monotonic() + self.FLOOD_SECONDS
            number = 0
            while time.monotonic() < deadline:
                for _ in range(500):
                    template[0:2] = (number & 0xFFFF).to_bytes(2, "big")
                    client.send(bytes(template))
                    number += 1
                time.sleep(0.002)
            peak = status_kib(pid, "VmHWM")
            print(f"\n{number} queries of ~270 bytes in {self.FLOOD_SECONDS} s: resident "
                  f"{baseline // 1024} MB before, peak {peak // 1024} MB")
            if MEMORY_TELLS:
                self.assertLess(peak - baseline, 64 * 1024, "the write queue grew without bound")

            # The flow ended as on a channel error once its queue was full: the client's
            # later queries went on a new flow and connection, and are answered.
            # The later connections may be behind too (queues full there as well, which also
            # ends their flows): let the upstream catch up before asking.
            settled, seen = time.monotonic() + 20, -1
            while time.monotonic() < settled and upstream.connections + len(upstream.queries) != seen:
                seen = upstream.connections + len(upstream.queries)
                time.sleep(1)
            while client.receive(0.2) is not None:
                pass  # answers to the flood
            answer = client.ask(make_query("after.velmora.test"), timeout=1.0, tries=5)
            self.assertIsNotNone(answer, "the client was never answered again")
            self.assertGreaterEqual(upstream.connections, 2)
            self.assertTrue(proxy.alive())


class UpstreamShortFrames(unittest.TestCase):
    def test_frames_shorter_than_a_header_never_reach_the_client(self):
        with ScriptedUpstream(
            "127.63.8.53", behaviour=lambda name: Behaviour.SHORT_FRAMES
        ) as _, ProxyProcess("127.63.8.1", ["127.63.8.53"]) as proxy, UdpClient(
            proxy.endpoint
        ) as client:
            query = make_query("short.velmora.test")
            client.send(query.to_wire())
            datagrams = []
            while (data := client.receive(1.0)) is not None:
                datagrams.append(data)
            self.assertEqual(len(datagrams), 1, [len(d) for d in datagrams])
            self.assertEqual(datagrams[0][:2], query.id.to_bytes(2, "big"))
            self.assertTrue(proxy.wait_for_line(
                "FlowChannelHandler: upstream frame of 0 bytes is shorter than a DNS header → "
                "dropped"))
            self.assertTrue(proxy.has_line(
                "FlowChannelHandler: upstream frame of 5 bytes is shorter than a DNS header → "
                "dropped"))


class ManyClientPortsUnderADescriptorLimit(unittest.TestCase):
    DESCRIPTOR_LIMIT = 1024
    CLIENTS = 3000
    LOAD_SECONDS = 6

    def setUp(self):
        # The test itself holds every client socket and every upstream connection.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = 2 * self.CLIENTS + 512
        if hard != resource.RLIM_INFINITY and hard < wanted:
            self.skipTest(f"needs {wanted} descriptors, the hard limit is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

    def test_another_client_keeps_being_answered_and_resources_return(self):
        with ScriptedUpstream("127.63.9.53") as _, ProxyProcess(
            "127.63.9.1", ["127.63.9.53"], log_level="default", ready_line=None,
            descriptor_limit=self.DESCRIPTOR_LIMIT,
        ) as proxy:
            pid = proxy.process.pid
            # A first look-up, so that the baseline includes what serving at all costs.
            self.assertIsNotNone(self.look_up(proxy.endpoint, "warm.velmora.test"))
            time.sleep(0.5)
            baseline_rss = status_kib(pid, "VmRSS")
            baseline_fds = open_descriptors(pid)

            answered, asked = self.other_client_beside_the_load(proxy.endpoint)
            print(f"\nother client: {answered} of {asked} look-ups answered while "
                  f"{self.CLIENTS} ports were held")
            self.assertGreaterEqual(asked, 10)
            self.assertGreaterEqual(answered, asked * 9 // 10)
            self.assertTrue(proxy.has_line(
                "flow limit of 768 reached: the least recently active flows are being ended to "
                "make room"))

            # Every flow idles out (10 s) and closes: descriptors and memory come back.
            deadline = time.monotonic() + 35
            while time.monotonic() < deadline and (
                open_descriptors(pid) > baseline_fds + 4
                or (MEMORY_TELLS and status_kib(pid, "VmRSS") - baseline_rss >= 16 * 1024)
            ):
                time.sleep(0.5)
            fds, rss = open_descriptors(pid), status_kib(pid, "VmRSS")
            print(f"descriptors {baseline_fds} -> {fds}, resident {baseline_rss // 1024} MB "
                  f"-> {rss // 1024} MB (peak {status_kib(pid, 'VmHWM') // 1024} MB)")
            self.assertLessEqual(fds, baseline_fds + 4)
            if MEMORY_TELLS:
                self.assertLess(rss - baseline_rss, 16 * 1024)
            self.assertIsNotNone(self.look_up(proxy.endpoint, "after.velmora.test"))
            self.assertTrue(proxy.alive())

    def other_client_beside_the_load(self, endpoint):
        """Holds CLIENTS sockets, each asking once, while another program asks again and
        again from a fresh socket; returns (answered, asked) of the other program."""
        results = []
        stop = threading.Event()

        def other_client():
            number = 0
            while not stop.is_set():
                answer = self.look_up(endpoint, f"other{number}.velmora.test", timeout=2.0)
                results.append(answer is not None)
                number += 1
                time.sleep(0.1)

        holder = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(self.CLIENTS)]
        asking = threading.Thread(target=other_client)
        try:
            asking.start()
            started = time.monotonic()
            for number, sock in enumerate(holder):
                sock.sendto(make_query(f"load{number}.velmora.test").to_wire(), endpoint)
                if number % 100 == 99:
                    time.sleep(0.05)
            time.sleep(max(0.0, self.LOAD_SECONDS - (time.monotonic() - started)))
            self.drain(holder)
        finally:
            stop.set()
            asking.join(10)
            for sock in holder:
                sock.close()
        return sum(results), len(results)

    @staticmethod
    def drain(sockets):
        """Reads what arrived for the held sockets (select() cannot take this many)."""
        with selectors.DefaultSelector() as selector:
            for sock in sockets:
                sock.setblocking(False)
                selector.register(sock, selectors.EVENT_READ)
            for key, _ in selector.select(timeout=0.2):
                try:
                    key.fileobj.recv(4096)
                except OSError:
                    pass

    @staticmethod
    def look_up(endpoint, name, timeout=3.0):
        """The answer when it carries the address (not REFUSED, not SERVFAIL), else None."""
        with UdpClient(endpoint) as client:
            answer = client.ask(make_query(name), timeout=timeout)
        return answer if answer is not None and answer.rcode() == 0 and answer.answer else None


if __name__ == "__main__":
    runner.main(tools=())
