"""DNS clients for the tests: raw UDP sockets, dnspython, `dig` and `kdig`."""

import socket
import subprocess
import time

import dns.message
import dns.rdatatype


def make_query(name, rdtype="A", use_edns=True, query_id=None):
    query = dns.message.make_query(name, rdtype, use_edns=use_edns)
    if query_id is not None:
        query.id = query_id
    return query


class UdpClient:
    """One client socket (one flow at the proxy); close it or use it as a context manager."""

    def __init__(self, server, source="127.0.0.1"):
        self.server = server
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((source, 0))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        self.sock.close()

    def send(self, wire):
        self.sock.sendto(wire, self.server)

    def receive(self, timeout):
        """One datagram from the proxy, or None when nothing arrives within `timeout`."""
        self.sock.settimeout(timeout)
        try:
            while True:
                data, sender = self.sock.recvfrom(65535)
                if sender == self.server:
                    return data
        except (socket.timeout, ConnectionRefusedError):
            return None

    def ask(self, query, timeout=3.0, tries=1):
        """Sends `query` up to `tries` times; returns the parsed answer with its id, or None."""
        for _ in range(tries):
            self.send(query.to_wire())
            deadline = time.monotonic() + timeout
            while (remaining := deadline - time.monotonic()) > 0:
                data = self.receive(remaining)
                if data is None:
                    break
                answer = dns.message.from_wire(data)
                if answer.id == query.id:
                    return answer
        return None


def ask(server, name, rdtype="A", timeout=3.0, tries=1, use_edns=True):
    with UdpClient(server) as client:
        return client.ask(make_query(name, rdtype, use_edns=use_edns), timeout, tries)


def dig(server, name, rdtype="A", *options):
    """Runs dig against the proxy; returns its standard output."""
    address, port = server
    result = subprocess.run(
        ["dig", f"@{address}", "-p", str(port), "+tries=1", "+time=3", *options, name, rdtype],
        capture_output=True,
        text=True,
        timeout=20,
        check=False,
    )
    return result.stdout


def kdig(server, name, rdtype="A", *options):
    address, port = server
    result = subprocess.run(
        ["kdig", f"@{address}", "-p", str(port), "+retry=0", "+time=3", *options, name, rdtype],
        capture_output=True,
        text=True,
        timeout=20,
        check=False,
    )
    return result.stdout
