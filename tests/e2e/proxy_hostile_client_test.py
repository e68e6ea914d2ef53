#!/usr/bin/python3
"""The proxy against local clients that send what they like: their own token record, DoH
look-ups hidden behind ordinary queries, short datagrams beside queries in flight; and an
upstream that resets, which any client can provoke with a garbage query."""

import struct
import time
import unittest

import dns.message
import dns.name
import dns.rcode
from harness import runner
from harness.client import UdpClient, make_query
from harness.proxy import ProxyProcess
from harness.upstream import Behaviour, ScriptedUpstream, question_end

TOKEN = 0x0A0B0C0D
TOKEN_TYPE = 65517


def address(case, host):
    """Addresses of this module: 127.72.<case>.<host>."""
    return f"127.72.{case}.{host}"


def by_name(**behaviours):
    """Behaviour chosen by the first label of the query name; anything else is answered."""
    return lambda name: behaviours.get(name.split(".")[0], Behaviour.ANSWER)


def token_record(owner_wire, rdata):
    """A type-65517 record of the client's own, class IN, TTL 0."""
    return owner_wire + struct.pack(">HHIH", TOKEN_TYPE, 1, 0, len(rdata)) + rdata


def with_client_record(query, record):
    """`query` (wire, no additional records) with `record` appended as its only one."""
    return query[:10] + b"\x00\x01" + query[12:] + record


def token_records(wire):
    """The RDATA of every type-65517 record after the first question, read loosely."""
    found, offset = [], question_end(wire)
    marker = struct.pack(">HH", TOKEN_TYPE, 1)
    while offset is not None and (at := wire.find(marker, offset)) != -1:
        found.append(wire[at + 10 : at + 14])
        offset = at + 1
    return found


def receive_all(client, count, timeout):
    """Up to `count` datagrams arriving within `timeout` seconds in all."""
    received, deadline = [], time.monotonic() + timeout
    while len(received) < count and (remaining := deadline - time.monotonic()) > 0:
        data = client.receive(remaining)
        if data is None:
            break
        received.append(dns.message.from_wire(data, ignore_trailing=True))
    return received


class ClientTokenRecord(unittest.TestCase):
    def test_a_query_that_cannot_be_tagged_is_answered_formerr_and_never_forwarded(self):
        plain = make_query("www.velmora.test", use_edns=False, query_id=0x5101).to_wire()
        cases = [
            # The codec cannot read an owner that is not UTF-8: the query cannot be tagged.
            ("client token, owner not UTF-8", b"\x01\xff\x00", True),
            # Readable: the client's record is replaced by the configured token.
            ("client token at the root", b"\x00", False),
        ]
        with ScriptedUpstream(address(1, 53)) as upstream, ProxyProcess(
            address(1, 1), [address(1, 53)], token=TOKEN
        ) as proxy:
            for what, owner, refused in cases:
                with self.subTest(what), UdpClient(proxy.endpoint) as client:
                    before = len(upstream.queries)
                    client.send(with_client_record(plain, token_record(owner, b"\xde\xad\xbe\xef")))
                    reply = client.receive(3)
                    self.assertIsNotNone(reply)
                    answer = dns.message.from_wire(reply, ignore_trailing=True)
                    self.assertEqual(answer.id, 0x5101)
                    expected = dns.rcode.FORMERR if refused else dns.rcode.NOERROR
                    self.assertEqual(answer.rcode(), expected)
                    if refused:
                        self.assertEqual(str(answer.question[0].name), "www.velmora.test.")
                        self.assertEqual(len(answer.additional), 0)
                    forwarded = [wire for _, wire in upstream.queries[before:]]
                    self.assertEqual(len(forwarded), 0 if refused else 1)
                    for wire in forwarded:
                        self.assertEqual(token_records(wire), [TOKEN.to_bytes(4, "big")])
            failed = "addToken failed: unicodeDecodingError, answering FORMERR🆘"
            self.assertTrue(proxy.has_line(failed))


class EveryDatagramScreened(unittest.TestCase):
    def test_a_doh_look_up_behind_other_queries_never_goes_upstream(self):
        """Bursts from fresh sockets: the look-up lands in the first batch or a later one."""
        with ScriptedUpstream(address(2, 53)) as upstream, ProxyProcess(
            address(2, 1), [address(2, 53)]
        ) as proxy:
            for ahead in (1, 5):
                for burst in range(8):
                    with self.subTest(ahead=ahead, burst=burst), UdpClient(proxy.endpoint) as client:
                        for n in range(ahead):
                            client.send(make_query(f"q{n}.velmora.test", query_id=n).to_wire())
                        client.send(make_query("dns.google", query_id=0x0D0E).to_wire())
                        answers = {a.id: a for a in receive_all(client, ahead + 1, 3)}
                        self.assertEqual(set(answers), set(range(ahead)) | {0x0D0E})
                        self.assertEqual(answers[0x0D0E].rcode(), dns.rcode.SERVFAIL)
            names = {dns.message.from_wire(wire).question[0].name for _, wire in upstream.queries}
            self.assertNotIn(dns.name.from_text("dns.google"), names)


class QueriesInFlight(unittest.TestCase):
    def test_a_doh_look_up_or_short_datagram_loses_no_answer_in_flight(self):
        behaviour = by_name(late=Behaviour.LATE)
        with ScriptedUpstream(address(3, 53), behaviour=behaviour) as upstream, ProxyProcess(
            address(3, 1), [address(3, 53)]
        ) as proxy:
            used = set()
            for what, intruder, local_answers in (
                ("DoH look-up", make_query("dns.google", query_id=0x0D0E).to_wire(), 1),
                ("short datagram", b"\x00" * 5, 0),
            ):
                with self.subTest(what), UdpClient(proxy.endpoint) as client:
                    before = len(upstream.queries)
                    for n in range(10):
                        client.send(make_query(f"late.n{n}.velmora.test", query_id=n).to_wire())
                    upstream.wait_for_queries(before + 10)
                    client.send(intruder)
                    answers = receive_all(client, 10 + local_answers, 3)
                    ids = {answer.id for answer in answers}
                    self.assertTrue(set(range(10)) <= ids, f"answered: {sorted(ids)}")
                    self.assertTrue(
                        client.ask(make_query("after.velmora.test"), timeout=2),
                        "the flow goes on",
                    )
                    own = {number for number, _ in upstream.queries[before:]}
                    self.assertEqual(len(own), 1, "one connection per client socket")
                    used |= own
            self.assertEqual(len(used), 2, "one connection per client socket, not shared")


class UpstreamReset(unittest.TestCase):
    def test_the_query_after_a_reset_is_answered_at_once(self):
        behaviour = by_name(reset=Behaviour.RESET)
        with ScriptedUpstream(address(4, 53), behaviour=behaviour) as upstream, ProxyProcess(
            address(4, 1), [address(4, 53)]
        ) as proxy, UdpClient(proxy.endpoint) as client:
            client.send(make_query("reset.velmora.test").to_wire())
            self.assertTrue(proxy.wait_for_line("🆘 FlowChannelHandler: error → close flow 🆘"))
            started = time.monotonic()
            answer = client.ask(make_query("www.velmora.test"), timeout=2)
            self.assertIsNotNone(answer, "the next query vanished into the reset connection")
            self.assertLess(time.monotonic() - started, 2)
            reset, after = upstream.connections_of("reset"), upstream.connections_of("www")
            self.assertTrue(after and not after & reset, "the next query runs on a new connection")


if __name__ == "__main__":
    runner.main(tools=())
