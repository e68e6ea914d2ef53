#!/usr/bin/python3
"""What the proxy puts on the wire and what it answers locally: the token record that replaces
the client's additional section, TTLs capped at 10 with BIND as the upstream, DNS-over-HTTPS
bootstrap look-ups refused locally, and datagrams too short to be DNS."""

import socket
import struct
import unittest

import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype

from harness import runner
from harness.client import UdpClient, ask, dig, kdig, make_query
from harness.named import BindServer
from harness.proxy import ProxyProcess
from harness.upstream import ScriptedUpstream

TOKEN = 0xA1B2C3D4


def address(case, host):
    """Addresses of this module: 127.61.<case>.<host>, so modules and cases run in parallel."""
    return f"127.61.{case}.{host}"


def token_record(token):
    return (
        bytes.fromhex("063C526F6F743E00")  # owner: the 6-byte label "<Root>", then 0
        + bytes.fromhex("FFED")  # TYPE 65517
        + bytes.fromhex("0001")  # CLASS IN
        + bytes.fromhex("00000000")  # TTL 0
        + bytes.fromhex("0004")  # RDLENGTH
        + struct.pack(">I", token)  # the account token, big-endian
    )


def free_tcp_port(host):
    with socket.socket() as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


class TokenRecord(unittest.TestCase):
    def test_client_additional_section_is_replaced_by_the_token_record(self):
        with ScriptedUpstream(address(1, 53)) as upstream, ProxyProcess(
            address(1, 1), [address(1, 53)], token=TOKEN
        ) as proxy:
            query = make_query("www.velmora.test", "A", use_edns=True)  # carries an OPT record
            sent = query.to_wire()
            with UdpClient(proxy.endpoint) as client:
                answer = client.ask(query)
            self.assertIsNotNone(answer, "no answer through the proxy")

            [(_, tagged)] = upstream.wait_for_queries(1)
            question_end = 12 + len(sent[12:].split(b"\x00", 1)[0]) + 1 + 4
            self.assertEqual(tagged[:4], sent[:4], "id and flags")
            self.assertEqual(struct.unpack_from(">4H", tagged, 4), (1, 0, 0, 1), "counts")
            self.assertEqual(tagged[12:question_end], sent[12:question_end], "question")
            self.assertEqual(tagged[question_end:], token_record(TOKEN), "only the token record")
            self.assertEqual(len(tagged), question_end + 22)

    def test_bare_header_goes_upstream_tagged(self):
        # 12 zero bytes are a DNS message without sections: valid, forwarded with the token.
        with ScriptedUpstream(address(2, 53)) as upstream, ProxyProcess(
            address(2, 1), [address(2, 53)], token=TOKEN
        ) as proxy:
            with UdpClient(proxy.endpoint) as client:
                client.send(bytes(12))
                [(_, tagged)] = upstream.wait_for_queries(1)
            self.assertEqual(tagged, bytes(10) + b"\x00\x01" + token_record(TOKEN))


class TtlCap(unittest.TestCase):
    """BIND serves the zones with TTL 3600; every record the client sees says 10."""

    CASES = [
        ("A record", "www.velmora.test", "A"),
        ("CNAME and the A behind it", "alias.velmora.test", "A"),
        ("negative answer: SOA in the authority section", "missing.velmora.test", "A"),
        ("TXT record", "txt.velmora.test", "TXT"),
    ]

    @classmethod
    def setUpClass(cls):
        cls.bind = BindServer("127.0.0.1", free_tcp_port("127.0.0.1")).__enter__()
        try:
            cls.proxy = ProxyProcess(address(3, 1), [f"127.0.0.1:{cls.bind.port}"]).__enter__()
        except Exception:
            cls.bind.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.proxy.__exit__(None, None, None)
        finally:
            cls.bind.__exit__(None, None, None)

    def test_every_ttl_in_the_answer_is_capped(self):
        for what, name, rdtype in self.CASES:
            with self.subTest(what):
                answer = ask(self.proxy.endpoint, name, rdtype, tries=2)
                self.assertIsNotNone(answer)
                records = answer.answer + answer.authority + answer.additional
                self.assertTrue(records, "BIND answered with records")
                self.assertEqual({rrset.ttl for rrset in records}, {10})

    def test_dig_and_kdig_see_ttl_10(self):
        for tool in (dig, kdig):
            with self.subTest(tool.__name__):
                output = tool(self.proxy.endpoint, "www.velmora.test", "A", "+noall", "+answer")
                fields = output.split()
                self.assertIn("192.0.2.10", fields, output)
                self.assertEqual(fields[1], "10", output)


class DohBootstrap(unittest.TestCase):
    """Look-ups of DNS-over-HTTPS hosts get SERVFAIL from the proxy itself."""

    BLOCKED = [
        ("Google", "dns.google"),
        ("Cloudflare", "cloudflare-dns.com"),
        ("mixed case", "DNS.Google"),
        ("name below a blocked host", "a.b.cloudflare-dns.com"),
    ]

    def test_blocked_hosts_answered_servfail_locally(self):
        with ScriptedUpstream(address(4, 53)) as upstream, ProxyProcess(
            address(4, 1), [address(4, 53)]
        ) as proxy:
            for what, name in self.BLOCKED:
                for rd in (True, False):
                    with self.subTest(what, rd=rd), UdpClient(proxy.endpoint) as client:
                        query = make_query(name, "A", use_edns=True)
                        if not rd:
                            query.flags &= ~dns.flags.RD
                        sent = query.to_wire()
                        client.send(sent)
                        reply = client.receive(3)
                        self.assertIsNotNone(reply, "no local answer")
                        # The query itself, flipped to a SERVFAIL response with no records
                        # announced; the bytes behind the header stay as sent.
                        flags = bytes([0x80 | (sent[2] & 1), 0x82])
                        expected = sent[:2] + flags + sent[4:6] + bytes(6) + sent[12:]
                        self.assertEqual(reply, expected)
            self.assertEqual(upstream.connections, 0, "nothing may go upstream")
            self.assertTrue(proxy.wait_for_line("DoH blocked"))

    def test_name_merely_ending_like_a_blocked_host_is_forwarded(self):
        with ScriptedUpstream(address(5, 53)) as upstream, ProxyProcess(
            address(5, 1), [address(5, 53)]
        ) as proxy:
            answer = ask(proxy.endpoint, "notdns.google")
            self.assertIsNotNone(answer)
            self.assertEqual(answer.rcode(), dns.rcode.NOERROR)
            self.assertEqual(len(upstream.queries), 1)


class ShortDatagram(unittest.TestCase):
    def test_eleven_bytes_close_the_flow_and_nothing_goes_upstream(self):
        with ScriptedUpstream(address(6, 53)) as upstream, ProxyProcess(
            address(6, 1), [address(6, 53)]
        ) as proxy, UdpClient(proxy.endpoint) as client:
            client.send(bytes(11))
            self.assertTrue(proxy.wait_for_line("DNS invalid packet → drop"))
            self.assertTrue(proxy.wait_for_line("🔒 closeUDPFlow"))
            self.assertIsNone(client.receive(0.5))
            self.assertEqual(upstream.connections, 0)
            # The same socket's next query opens a new flow and is served.
            self.assertIsNotNone(client.ask(make_query("www.velmora.test"), timeout=2, tries=2))
            self.assertEqual(len(upstream.queries), 1, "only the real query went upstream")


if __name__ == "__main__":
    runner.main(tools=("named", "dig", "kdig"))
