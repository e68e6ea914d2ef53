#!/usr/bin/python3
"""The proxy against upstreams that behave and misbehave: pipelining on one connection,
fallback through the resolver list, resolvers that refuse, close, stay silent or send
garbage."""

import os
import socket
import time
import unittest

import dns.message
import dns.rcode
from harness import runner
from harness.client import UdpClient, ask, make_query
from harness.proxy import ProxyProcess
from harness.upstream import Behaviour, ScriptedUpstream


def address(case, host):
    """Addresses of this module: 127.62.<case>.<host>."""
    return f"127.62.{case}.{host}"


def unused_ipv6_port():
    """A TCP port on ::1 with nothing listening (connections to it are refused)."""
    with socket.socket(socket.AF_INET6) as probe:
        probe.bind(("::1", 0))
        return probe.getsockname()[1]


def by_name(**behaviours):
    """Behaviour chosen by the first label of the query name; anything else is answered."""
    return lambda name: behaviours.get(name.split(".")[0], Behaviour.ANSWER)


class Pipelining(unittest.TestCase):
    def test_three_queries_on_one_socket_share_one_connection(self):
        with ScriptedUpstream(address(1, 53)) as upstream, ProxyProcess(
            address(1, 1), [address(1, 53)]
        ) as proxy, UdpClient(proxy.endpoint) as client:
            queries = [make_query(f"q{n}.velmora.test", query_id=0x1000 + n) for n in range(3)]
            for query in queries:
                client.send(query.to_wire())
            answered = set()
            for _ in range(3):
                reply = client.receive(3)
                self.assertIsNotNone(reply, f"answered so far: {sorted(answered)}")
                answered.add(int.from_bytes(reply[:2], "big"))
            self.assertEqual(answered, {query.id for query in queries})
            arrived = upstream.queries
            self.assertEqual([number for number, _ in arrived], [1, 1, 1], "one connection")
            self.assertEqual(
                [int.from_bytes(wire[:2], "big") for _, wire in arrived],
                [query.id for query in queries],
                "sent upstream in the client's order",
            )


class Fallback(unittest.TestCase):
    ATTEMPT_LINES = ["UPSTREAM trying ", "UPSTREAM failed ", "UPSTREAM connected "]

    def attempt_lines(self, proxy):
        messages = [f"{word}{family}" for word in self.ATTEMPT_LINES for family in ("IPv4", "IPv6")]
        return proxy.messages_among(messages)

    def test_refusing_resolver_falls_through_to_the_next(self):
        cases = [
            ("two IPv4 resolvers", 2, address(2, 2), "IPv4"),
            ("IPv6 resolver refusing, IPv4 answering", 3, f"[::1]:{unused_ipv6_port()}", "IPv6"),
        ]
        for what, case, refusing, refusing_family in cases:
            with self.subTest(what), ScriptedUpstream(address(case, 53)) as upstream, ProxyProcess(
                address(case, 1), [refusing, address(case, 53)]
            ) as proxy:
                answer = ask(proxy.endpoint, "www.velmora.test", timeout=5)
                self.assertIsNotNone(answer)
                # The log reader may lag behind the answer.
                self.assertTrue(proxy.wait_for_line("UPSTREAM connected IPv4"))
                self.assertEqual(
                    self.attempt_lines(proxy),
                    [
                        f"UPSTREAM trying {refusing_family}",
                        f"UPSTREAM failed {refusing_family}",
                        "UPSTREAM trying IPv4",
                        "UPSTREAM connected IPv4",
                    ],
                )
                # The query left on the flow's own connection, the first one the answering
                # resolver accepted; a ready connection made after it carries nothing.
                self.assertEqual([number for number, _ in upstream.queries], [1])

    def test_all_resolvers_refusing_answers_servfail_and_closes_the_flow(self):
        with ProxyProcess(address(4, 1), [address(4, 2), address(4, 3)]) as proxy, UdpClient(
            proxy.endpoint
        ) as client:
            query = make_query("www.velmora.test", query_id=0x4400)
            client.send(query.to_wire())
            # The client hears of the failure at once, not from its own timeout.
            reply = client.receive(2)
            self.assertIsNotNone(reply)
            answer = dns.message.from_wire(reply, ignore_trailing=True)
            self.assertEqual(answer.id, query.id)
            self.assertEqual(answer.rcode(), dns.rcode.SERVFAIL)
            self.assertEqual(answer.question, query.question)
            self.assertTrue(proxy.wait_for_line("🆘 UPSTREAM all failed → close flow 🆘"))
            self.assertTrue(proxy.wait_for_line("🔒 closeUDPFlow"))
            self.assertEqual(
                self.attempt_lines(proxy), ["UPSTREAM trying IPv4", "UPSTREAM failed IPv4"] * 2
            )
            self.assertEqual(proxy.count_lines("🆘 UPSTREAM all failed → close flow 🆘"), 1)
            self.assertTrue(proxy.alive())


class ReadyConnections(unittest.TestCase):
    def test_look_ups_from_new_sockets_go_out_on_connections_made_before_them(self):
        with ScriptedUpstream(address(20, 53)) as upstream, ProxyProcess(
            address(20, 1), [address(20, 53)]
        ) as proxy:
            for n in range(4):
                before = upstream.connections
                self.assertIsNotNone(ask(proxy.endpoint, f"n{n}.velmora.test"))
                if n > 0:
                    (carried,) = upstream.connections_of(f"n{n}.")
                    self.assertLessEqual(carried, before, f"look-up {n} waited for a connect")
                time.sleep(1.5)  # its flow ends after a second of silence
            # The first flow's own connection and one made ready beside it, used in turn,
            # whichever event loop's turn it was.
            self.assertEqual(upstream.connections, 2)
            self.assertTrue(proxy.wait_for_line("UPSTREAM connected IPv4"))
            lines = ["UPSTREAM trying IPv4", "UPSTREAM connected IPv4"]
            self.assertEqual(proxy.messages_among(lines), lines + lines[1:] * 3)


class UpstreamClosing(unittest.TestCase):
    def test_idle_connection_closed_by_upstream_then_retry_is_answered(self):
        with ScriptedUpstream(address(5, 53), idle_close=1.0) as upstream, ProxyProcess(
            address(5, 1), [address(5, 53)]
        ) as proxy, UdpClient(proxy.endpoint) as client:
            self.assertIsNotNone(client.ask(make_query("first.velmora.test")))
            time.sleep(2.0)  # the upstream has closed the idle connection by now
            answer = client.ask(make_query("second.velmora.test"), timeout=2, tries=3)
            self.assertIsNotNone(answer, "the retry after the upstream closed went unanswered")
            first, retry = upstream.connections_of("first"), upstream.connections_of("second")
            self.assertTrue(retry and not retry & first, "the retry runs on a new connection")

    def test_close_in_the_middle_of_an_answer(self):
        behaviour = by_name(cut=Behaviour.CLOSE_MID_ANSWER)
        upstream = ScriptedUpstream(address(6, 53), behaviour=behaviour)
        with upstream, ProxyProcess(address(6, 1), [address(6, 53)]) as proxy, UdpClient(
            proxy.endpoint
        ) as client:
            client.send(make_query("cut.velmora.test").to_wire())
            self.assertIsNone(client.receive(1.0), "half an answer must not reach the client")
            answer = client.ask(make_query("www.velmora.test"), timeout=2, tries=3)
            self.assertIsNotNone(answer)
            self.assertTrue(proxy.alive())
            cut, after = upstream.connections_of("cut"), upstream.connections_of("www")
            self.assertTrue(after and not after & cut, "the next query runs on a new connection")


class MisbehavingUpstream(unittest.TestCase):
    def test_garbage_from_upstream_harms_no_other_client(self):
        upstream_behaviour = by_name(junk=Behaviour.GARBAGE)
        with ScriptedUpstream(address(7, 53), behaviour=upstream_behaviour), ProxyProcess(
            address(7, 1), [address(7, 53)]
        ) as proxy:
            garbage_clients = [UdpClient(proxy.endpoint) for _ in range(20)]
            try:
                for client in garbage_clients:
                    client.send(make_query("junk.velmora.test").to_wire())
                    client.send(os.urandom(40))  # and garbage from the client side too
                answer = ask(proxy.endpoint, "www.velmora.test", timeout=3, tries=2)
                self.assertIsNotNone(answer, "a well-behaved client went unanswered")
                for client in garbage_clients:
                    client.receive(0.05)  # whatever arrives: nothing to assert but survival
            finally:
                for client in garbage_clients:
                    client.close()
            self.assertTrue(proxy.alive())
            self.assertEqual(proxy.stop(), 0)

    def test_silent_upstream_times_out_and_others_are_served(self):
        upstream_behaviour = by_name(mute=Behaviour.SILENT)
        with ScriptedUpstream(address(8, 53), behaviour=upstream_behaviour), ProxyProcess(
            address(8, 1), [address(8, 53)]
        ) as proxy, UdpClient(proxy.endpoint) as client:
            client.send(make_query("mute.velmora.test").to_wire())
            self.assertIsNotNone(ask(proxy.endpoint, "www.velmora.test"))
            timeout_line = ": no answer from upstream (timeout) 🆘"
            self.assertTrue(proxy.wait_for_line(timeout_line, timeout=8))
            self.assertEqual(proxy.count_lines(timeout_line), 1, "answered queries never time out")
            self.assertIsNone(client.receive(0.1))

    def test_resolver_that_leaves_queries_unanswered_is_skipped_for_the_next(self):
        silent = ScriptedUpstream(address(21, 53), behaviour=lambda name: Behaviour.SILENT)
        with silent, ScriptedUpstream(address(21, 54)) as healthy, ProxyProcess(
            address(21, 1), [address(21, 53), address(21, 54)]
        ) as proxy, UdpClient(proxy.endpoint) as first, UdpClient(proxy.endpoint) as second:
            first.send(make_query("lost1.velmora.test").to_wire())
            second.send(make_query("lost2.velmora.test").to_wire())
            timeout_line = ": no answer from upstream (timeout) 🆘"
            deadline = time.monotonic() + 8
            while proxy.count_lines(timeout_line) < 2 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(proxy.count_lines(timeout_line), 2)
            started = time.monotonic()
            self.assertIsNotNone(ask(proxy.endpoint, "www.velmora.test", timeout=2))
            self.assertLess(time.monotonic() - started, 1, "answered by the next resolver at once")
            self.assertEqual(len(healthy.queries), 1)
            self.assertEqual(len(silent.queries), 2, "the silent one got nothing more")

if __name__ == "__main__":
    runner.main(tools=())
