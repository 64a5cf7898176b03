#!/usr/bin/env python3
"""Connections that cost a thread-per-connection server a thread each, held against the control API.

  crowd.py silent                 listens on a free loopback port and never accepts; prints the port
  crowd.py load --port P [--idle N] [--slow N] [--waiting N --waiting-body JSON] [--flood N --flood-body JSON]
                [--seconds S]
  crowd.py unread --port P --count N --route PATH --body JSON --seconds S
  crowd.py partial --port P --count N --bytes B --seconds S

load keeps N idle keep-alive connections (each asks GET /alive now and then, so that the server's keep-alive
time never ends it), N senders of one byte a second (started again when the server cuts them off), and N
requests that wait for an answer, and N clients that each send a request, read its answer, close and start
again at once (a flood of refused requests when the queue they go to is full), for S seconds. It prints
"ready" once everything is in place, and at the end one line of counts: connections refused or reset while
connecting, idle connections the server closed, waiting requests answered, waiting requests still without an
answer at the end (they waited the whole time), and the flood's answers by status.
A crowd not in place after --ready-within seconds is held as it stands ("partly ready").

partial opens N connections, sends the first B bytes of a request head on each (never its end), holds them for
S seconds and closes them all; it prints "sent" once all are open and "closed" at the end.

unread sends the request on N connections and never reads the answers; after S seconds it prints how many
answers began with 200 and how many with another status (only the status lines are read), then closes.
"""
import argparse
import asyncio
import socket
import sys
import time


def request(path, host, body=None):
    if body is None:
        return f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    return (f"POST {path} HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n{body}").encode()


async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    if length:
        await reader.readexactly(length)
    return head


class Load:
    def __init__(self, port):
        self.port = port
        self.host = f"127.0.0.1:{port}"
        self.refused = 0
        self.idle_closed = 0
        self.answered = 0
        self.waiting_now = 0  # waiting requests sent and not answered yet
        self.flood_answers = {}
        self.stop = False

    async def connect(self):
        while True:
            try:
                return await asyncio.open_connection("127.0.0.1", self.port)
            except (ConnectionRefusedError, ConnectionResetError, OSError):
                self.refused += 1
                if self.stop:
                    raise
                await asyncio.sleep(0.1)

    async def idle(self, started):
        reader, writer = await self.connect()
        writer.write(request("/alive", self.host))
        await read_answer(reader)
        started.set_result(None)
        while not self.stop:
            await asyncio.sleep(3)
            try:
                writer.write(request("/alive", self.host))
                await read_answer(reader)
            except (asyncio.IncompleteReadError, ConnectionError):
                self.idle_closed += 1
                reader, writer = await self.connect()
        writer.close()

    async def reconnecting(self, started, exchange):
        """A connection after another until the load stops, each given to exchange(reader, writer)."""
        first = True
        while not self.stop:
            reader, writer = await self.connect()
            if first:
                started.set_result(None)
                first = False
            try:
                await exchange(reader, writer)
            except (asyncio.IncompleteReadError, ConnectionError):
                pass
            writer.close()

    async def slow(self, started):
        raw = request("/status", self.host, '{"name":"redis"}')

        async def one_byte_a_second(reader, writer):
            for byte in raw:
                if self.stop:
                    break
                writer.write(bytes([byte]))
                await writer.drain()
                await asyncio.sleep(1)

        await self.reconnecting(started, one_byte_a_second)

    async def waiting(self, body, started):
        reader, writer = await self.connect()
        writer.write(request("/status", self.host, body))
        await writer.drain()
        started.set_result(None)
        self.waiting_now += 1
        try:
            await read_answer(reader)
            self.answered += 1
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            self.waiting_now -= 1
        writer.close()

    async def flood(self, body, started):
        raw = request("/status", self.host, body)

        async def ask(reader, writer):
            writer.write(raw)
            head = await read_answer(reader)
            status = head.split(b" ", 2)[1].decode()
            self.flood_answers[status] = self.flood_answers.get(status, 0) + 1

        await self.reconnecting(started, ask)

    async def run(self, args):
        loop = asyncio.get_running_loop()
        tasks, starts = [], []
        for kind, count in (("idle", args.idle), ("slow", args.slow), ("waiting", args.waiting),
                            ("flood", args.flood)):
            for _ in range(count):
                f = loop.create_future()
                starts.append(f)
                if kind == "idle":
                    tasks.append(asyncio.create_task(self.idle(f)))
                elif kind == "slow":
                    tasks.append(asyncio.create_task(self.slow(f)))
                elif kind == "flood":
                    tasks.append(asyncio.create_task(self.flood(args.flood_body, f)))
                else:
                    tasks.append(asyncio.create_task(self.waiting(args.waiting_body, f)))
        try:
            await asyncio.wait_for(asyncio.shield(asyncio.gather(*starts)), timeout=args.ready_within)
            print("ready", flush=True)
        except asyncio.TimeoutError:
            done = sum(1 for f in starts if f.done())
            print(f"partly ready {done} of {len(starts)}", flush=True)
        end = time.monotonic() + args.seconds
        while time.monotonic() < end:
            await asyncio.sleep(0.2)
        self.stop = True
        still_waiting = self.waiting_now
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        flood = " ".join(f"flood_{k} {v}" for k, v in sorted(self.flood_answers.items()))
        counts = f"refused {self.refused} idle_closed {self.idle_closed} waiting_answered {self.answered} waiting_still {still_waiting} {flood}"
        print(counts.rstrip(), flush=True)


def send_on_each(args, raw):
    """args.count connections, each sent raw; "sent" once all are."""
    conns = []
    for _ in range(args.count):
        s = socket.create_connection(("127.0.0.1", args.port))
        s.sendall(raw)
        conns.append(s)
    print("sent", flush=True)
    return conns


def unread(args):
    """Requests whose answers are never read: only each status line is looked at, at the end."""
    conns = send_on_each(args, request(args.route, f"127.0.0.1:{args.port}", args.body))
    time.sleep(args.seconds)
    ok = other = 0
    for s in conns:
        s.settimeout(5)
        try:
            line = s.recv(12)
        except OSError:
            line = b""
        if line.startswith(b"HTTP/1.1 200"):
            ok += 1
        else:
            other += 1
    print(f"answered_200 {ok} other {other}", flush=True)
    for s in conns:
        s.close()


def partial(args):
    """Heads that never end: each connection holds what the server buffers of a head."""
    head = f"GET /alive HTTP/1.1\r\nHost: 127.0.0.1:{args.port}\r\n".encode()
    while len(head) < args.bytes:  # field lines of up to 4000 bytes, the last one unfinished
        head += b"X-Pad: " + b"p" * min(3990, args.bytes - len(head) - 7) + b"\r\n"
    conns = send_on_each(args, head[:args.bytes])
    time.sleep(args.seconds)
    for s in conns:
        s.close()
    print("closed", flush=True)


def silent():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(4096)
    print(s.getsockname()[1], flush=True)
    while True:
        time.sleep(3600)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["silent", "load", "unread", "partial"])
    p.add_argument("--port", type=int)
    p.add_argument("--idle", type=int, default=0)
    p.add_argument("--slow", type=int, default=0)
    p.add_argument("--waiting", type=int, default=0)
    p.add_argument("--waiting-body", default='{"name":"postgres"}')
    p.add_argument("--flood", type=int, default=0)
    p.add_argument("--flood-body", default='{"name":"redis"}')
    p.add_argument("--count", type=int, default=40)
    p.add_argument("--route", default="/logs")
    p.add_argument("--body", default='{"name":"redis","lines":0}')
    p.add_argument("--bytes", type=int, default=4000)
    p.add_argument("--seconds", type=float, default=20)
    p.add_argument("--ready-within", type=float, default=30)
    args = p.parse_args()
    if args.mode == "silent":
        silent()
    elif args.mode == "unread":
        unread(args)
    elif args.mode == "partial":
        partial(args)
    else:
        asyncio.run(Load(args.port).run(args))


if __name__ == "__main__":
    sys.exit(main())
