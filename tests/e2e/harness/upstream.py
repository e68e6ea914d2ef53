"""A scripted DNS-over-TCP upstream: records every framed query and misbehaves on purpose.

It runs an asyncio server in a thread of its own, on any 127.0.0.0/8 address (port 1253 by
default), so tests share the port by using different addresses. What it does with each query
is chosen by `behaviour(query_name) -> Behaviour`; the default answers every query.
"""

import asyncio
import enum
import os
import socket
import struct
import threading
import time

ANSWER_TTL = 3600
ANSWER_ADDRESS = bytes([192, 0, 2, 1])


class Behaviour(enum.Enum):
    ANSWER = "answer"  # one framed answer
    SILENT = "silent"  # read the query, never answer
    CLOSE = "close"  # close the connection without answering
    CLOSE_MID_ANSWER = "close-mid-answer"  # half an answer, then close
    GARBAGE = "garbage"  # random bytes instead of an answer, connection stays open
    LATE = "late"  # one framed answer, LATE_DELAY seconds later; later queries are read meanwhile
    RESET = "reset"  # reset the connection (RST), as BIND does on a garbage query
    STOP_READING = "stop-reading"  # keep the connection open and never read from it again
    SHORT_FRAMES = "short-frames"  # an empty frame and a 5-byte one, then the answer


LATE_DELAY = 0.5


def question_end(query):
    """Offset just past the first question, or None when the query has none that fits."""
    if len(query) < 12 or struct.unpack_from(">H", query, 4)[0] == 0:
        return None
    offset = 12
    while offset < len(query):
        length = query[offset]
        if length == 0:
            end = offset + 1 + 4
            return end if end <= len(query) else None
        if length >= 0xC0:
            return None
        offset += length + 1
    return None


def query_name(query):
    """The first question's name in lower case without the trailing dot, or ''."""
    end = question_end(query)
    if end is None:
        return ""
    labels, offset = [], 12
    while query[offset] != 0:
        length = query[offset]
        labels.append(query[offset + 1 : offset + 1 + length].decode("ascii", "replace"))
        offset += length + 1
    return ".".join(labels).lower()


def answer_for(query):
    """An answer that copies id, RD and the question; type A questions get one A record."""
    end = question_end(query)
    if end is None:
        return query[:2] + b"\x81\x81" + bytes(8)  # FORMERR, no sections
    question = query[12:end]
    qtype, qclass = struct.unpack_from(">HH", query, end - 4)
    flags = 0x8180 | (query[2] & 0x01) << 8
    records = b""
    if qtype == 1 and qclass == 1:
        records = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, ANSWER_TTL, 4) + ANSWER_ADDRESS
    header = query[:2] + struct.pack(">HHHHH", flags, 1, 1 if records else 0, 0, 0)
    return header + question + records


def frame(message):
    return struct.pack(">H", len(message)) + message


def _write_unless_closed(writer, data):
    if not writer.is_closing():
        writer.write(data)


class ScriptedUpstream:
    """Use as a context manager: the server is stopped and its connections closed on exit.

    `queries` holds every framed query that arrived, as (connection number, bytes), in order;
    `connections` counts accepted connections. `idle_close` closes a connection that has had
    no query for that many seconds.
    """

    def __init__(self, address, port=1253, behaviour=None, idle_close=None):
        self.address = address
        self.port = port
        self._behaviour = behaviour or (lambda name: Behaviour.ANSWER)
        self._idle_close = idle_close
        self._lock = threading.Lock()
        self._queries = []
        self._connections = 0
        self._closed_by_peer = 0
        self._loop = None
        self._thread = None
        self._server = None
        self._tasks = set()

    # -- what arrived ---------------------------------------------------------------------
    @property
    def queries(self):
        with self._lock:
            return list(self._queries)

    @property
    def connections(self):
        with self._lock:
            return self._connections

    @property
    def closed_by_peer(self):
        """Connections that the proxy closed (EOF seen before we closed them)."""
        with self._lock:
            return self._closed_by_peer

    def connections_of(self, name_prefix):
        """The numbers of the connections that carried queries for names starting so."""
        return {number for number, query in self.queries if query_name(query).startswith(name_prefix)}

    def wait_for_queries(self, count, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(self.queries) >= count:
                return self.queries
            time.sleep(0.02)
        return self.queries

    # -- lifetime ---------------------------------------------------------------------------
    def __enter__(self):
        started = threading.Event()
        failure = []

        def run():
            self._loop = asyncio.new_event_loop()
            try:
                self._server = self._loop.run_until_complete(
                    asyncio.start_server(self._serve, self.address, self.port, reuse_address=True)
                )
            except OSError as error:
                failure.append(error)
                started.set()
                self._loop.close()
                return
            started.set()
            self._loop.run_forever()
            self._loop.run_until_complete(self._shutdown())
            self._loop.close()

        self._thread = threading.Thread(target=run, name=f"upstream-{self.address}", daemon=True)
        self._thread.start()
        started.wait(10)
        if failure:
            self._thread.join(5)
            raise failure[0]
        return self

    def __exit__(self, *exc):
        if self._loop is not None and self._thread.is_alive():
            self._loop.call_soon_threadsafe(self._loop.stop)
        if self._thread is not None:
            self._thread.join(10)
        return False

    async def _shutdown(self):
        self._server.close()
        for task in list(self._tasks):
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)
        await self._server.wait_closed()

    # -- one connection -----------------------------------------------------------------------
    async def _serve(self, reader, writer):
        with self._lock:
            self._connections += 1
            number = self._connections
        self._tasks.add(asyncio.current_task())
        try:
            while True:
                try:
                    prefix = await asyncio.wait_for(reader.readexactly(2), self._idle_close)
                    query = await reader.readexactly(struct.unpack(">H", prefix)[0])
                except asyncio.TimeoutError:
                    return  # idle: we close it
                except (asyncio.IncompleteReadError, ConnectionError):
                    with self._lock:
                        self._closed_by_peer += 1
                    return
                with self._lock:
                    self._queries.append((number, query))
                behaviour = self._behaviour(query_name(query))
                if behaviour is Behaviour.ANSWER:
                    writer.write(frame(answer_for(query)))
                elif behaviour is Behaviour.CLOSE:
                    return
                elif behaviour is Behaviour.CLOSE_MID_ANSWER:
                    framed = frame(answer_for(query))
                    writer.write(framed[: len(framed) // 2])
                    await writer.drain()
                    return
                elif behaviour is Behaviour.GARBAGE:
                    writer.write(os.urandom(300))
                elif behaviour is Behaviour.LATE:
                    answer = frame(answer_for(query))
                    self._loop.call_later(LATE_DELAY, _write_unless_closed, writer, answer)
                elif behaviour is Behaviour.RESET:
                    sock = writer.get_extra_info("socket")
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    writer.transport.abort()
                    return
                elif behaviour is Behaviour.STOP_READING:
                    await asyncio.Event().wait()  # until the server shuts down
                elif behaviour is Behaviour.SHORT_FRAMES:
                    writer.write(frame(b"") + frame(bytes(5)) + frame(answer_for(query)))
                await writer.drain()
        finally:
            self._tasks.discard(asyncio.current_task())
            writer.close()
