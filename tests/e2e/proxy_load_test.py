#!/usr/bin/python3
"""Many clients at once: every one of them is answered."""

import select
import time
import unittest

from harness import runner
from harness.client import UdpClient, make_query
from harness.proxy import ProxyProcess
from harness.upstream import ScriptedUpstream

CLIENTS = 200


class ManyClients(unittest.TestCase):
    def test_200_clients_at_once_are_all_answered(self):
        with ScriptedUpstream("127.63.1.53") as upstream, ProxyProcess(
            "127.63.1.1", ["127.63.1.53"]
        ) as proxy:
            clients = [UdpClient(proxy.endpoint) for _ in range(CLIENTS)]
            try:
                queries = {}
                for number, client in enumerate(clients):
                    query = make_query(f"client{number}.velmora.test")
                    queries[client.sock.fileno()] = query
                    client.send(query.to_wire())
                answered = self.collect(clients, queries, timeout=15)
            finally:
                for client in clients:
                    client.close()
            unanswered = CLIENTS - len(answered)
            self.assertEqual(unanswered, 0, f"{unanswered} clients unanswered")
            self.assertEqual(len(upstream.queries), CLIENTS, "each query sent upstream once")
            self.assertTrue(proxy.alive())

    @staticmethod
    def collect(clients, queries, timeout):
        """Sockets whose answer (matching id, TTL capped) arrived within `timeout`."""
        waiting = {client.sock.fileno(): client for client in clients}
        answered = set()
        deadline = time.monotonic() + timeout
        while waiting and (remaining := deadline - time.monotonic()) > 0:
            readable, _, _ = select.select(list(waiting), [], [], remaining)
            for fileno in readable:
                data = waiting[fileno].receive(0)
                if data is None or data[:2] != queries[fileno].id.to_bytes(2, "big"):
                    continue
                # TTL of the one A record: the answer's last 10 bytes are TTL, RDLENGTH, RDATA.
                if int.from_bytes(data[-10:-6], "big") == 10:
                    answered.add(fileno)
                del waiting[fileno]
        return answered


if __name__ == "__main__":
    runner.main(tools=())
