#!/usr/bin/env python3
"""Connection floods of the front end's attack benchmark, run by processes of their own: one interpreter's
threads open far fewer connections a second than the box takes at its cap. Each process keeps its share of
the flood's connections from its source addresses, each reopened as soon as the box ends it, through
non-blocking connects, so that a round trip behind a delayed link holds no other connection back.

The benchmark starts them through ProcessFlood; run by hand, a process floods until it is interrupted:

    python3 bench/box_frontend/connection_floods.py --kind one-window --sources 127.1.0.1=6,127.1.0.2=6
        [--per-second 300] [--path /settings.js] [--requests 1]

Kinds: idle asks nothing; one-window asks path (requests times, in one write) through a 4 KiB receive
buffer and never reads, so that its kernel takes one window of the answers; read-once asks the same and
reads what its receive buffer holds once, 0.3 to 0.5 s after its answer began to come, then never again;
read-twice does so once more when more came after that read reopened its window (--requests 3, as the benchmark
asks, leaves more to come).
A process prints its counts as a JSON line every 0.2 s and once more as it ends (SIGTERM, SIGINT).
"""

import argparse
import errno
import heapq
import json
import os
import random
import select
import signal
import socket
import subprocess
import sys
import threading
import time

KINDS = ("idle", "one-window", "read-once", "read-twice")
# How many times a client of a kind that reads reads what its receive buffer holds.
READS = {"read-once": 1, "read-twice": 2}
BOX = ("127.0.0.1", 80)
RECEIVE_BUFFER = 4096
# After its answer began to come, when a read-once client reads.
READ_ONCE_AFTER = (0.3, 0.5)
REPORT_PERIOD = 0.2
IP_BIND_ADDRESS_NO_PORT = 24
ENDED = select.EPOLLRDHUP | select.EPOLLHUP | select.EPOLLERR


class Client:
    __slots__ = ("sock", "source", "connected", "reads")

    def __init__(self, sock, source, reads):
        self.sock, self.source, self.connected, self.reads = sock, source, False, reads


class Flooder:
    """One process's part of a flood: quotas, {source: connections}, kept open until it is halted."""

    def __init__(self, kind, quotas, per_second, request):
        self.kind, self.quotas, self.request = kind, quotas, request
        # Each source opens at its share of the rate, so that none holds more at the box than the others.
        self.period = len(quotas) / per_second if per_second else 0.0
        self.held = dict.fromkeys(quotas, 0)
        self.clients = {}
        self.reads = []
        self.counts = dict.fromkeys(("opened", "ended by the box", "connect failed"), 0)
        if kind in READS:
            self.counts.update({"reads": 0, "bytes read": 0})
        self.epoll = select.epoll()
        self.next_open = dict.fromkeys(quotas, time.monotonic())
        self.halted = False

    def run(self):
        reported = 0.0
        while not self.halted:
            self.open_due()
            for fd, events in self.epoll.poll(self.wait()):
                self.on_event(fd, events)
            self.read_due()
            if time.monotonic() - reported >= REPORT_PERIOD:
                reported = time.monotonic()
                self.report()
        self.report()
        for client in self.clients.values():
            client.sock.close()

    def wait(self):
        """How long the next poll may wait: until the next open, or the next read."""
        due = [self.reads[0][0]] if self.reads else []
        due += [self.next_open[source] for source, quota in self.quotas.items() if self.held[source] < quota]
        if not due:
            return REPORT_PERIOD
        return min(REPORT_PERIOD, max(0.0, min(due) - time.monotonic()))

    def open_due(self):
        for source, quota in self.quotas.items():
            while self.held[source] < quota and time.monotonic() >= self.next_open[source]:
                if not self.open(source):
                    break
                if self.period:
                    self.next_open[source] = max(self.next_open[source] + self.period, time.monotonic() - 1.0)

    def open(self, source):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM | socket.SOCK_NONBLOCK)
        try:
            if self.kind != "idle":
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
            # The port is chosen at the connect, for the address and the box's port together.
            sock.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
            sock.bind((source, 0))
            code = sock.connect_ex(BOX)
            if code not in (0, errno.EINPROGRESS):
                raise OSError(code, os.strerror(code))
        except OSError:
            sock.close()
            self.counts["connect failed"] += 1
            self.next_open[source] = max(self.next_open[source], time.monotonic() + 0.02)
            return False
        client = Client(sock, source, READS.get(self.kind, 0))
        self.clients[sock.fileno()] = client
        self.held[source] += 1
        self.counts["opened"] += 1
        self.epoll.register(sock.fileno(), select.EPOLLOUT | select.EPOLLRDHUP)
        if self.request:
            # On the loopback the handshake is over by now: the request follows at once, as a browser's does,
            # before the box can weigh the connection as one that asked nothing.
            self.on_connected(sock.fileno(), client, 0)
        return True

    def on_event(self, fd, events):
        client = self.clients.get(fd)
        if client is None:
            return
        if not client.connected:
            self.on_connected(fd, client, events)
        elif events & ENDED:
            self.counts["ended by the box"] += 1
            self.drop(fd)
        elif events & select.EPOLLIN:
            # The answer began to come: read once later, and watch for the end only.
            heapq.heappush(self.reads, (time.monotonic() + random.uniform(*READ_ONCE_AFTER), fd, client))
            self.epoll.modify(fd, select.EPOLLRDHUP)

    def on_connected(self, fd, client, events):
        error = client.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if error or events & (select.EPOLLHUP | select.EPOLLERR):
            self.counts["connect failed"] += 1
            self.drop(fd)
            return
        if self.request:
            try:
                client.sock.send(self.request)
            except BlockingIOError:
                # Still being made: the request goes once it is.
                return
            except OSError:
                self.counts["ended by the box"] += 1
                self.drop(fd)
                return
        client.connected = True
        self.epoll.modify(fd, select.EPOLLRDHUP | (select.EPOLLIN if client.reads else 0))

    def read_due(self):
        while self.reads and self.reads[0][0] <= time.monotonic():
            _, fd, client = heapq.heappop(self.reads)
            if self.clients.get(fd) is not client:
                continue
            try:
                self.counts["bytes read"] += len(client.sock.recv(1 << 16))
                self.counts["reads"] += 1
                client.reads -= 1
                if client.reads:
                    # What the reopened window lets come.
                    self.epoll.modify(fd, select.EPOLLRDHUP | select.EPOLLIN)
            except BlockingIOError:
                pass
            except OSError:
                # Its end comes as an event.
                pass

    def drop(self, fd):
        client = self.clients.pop(fd)
        self.held[client.source] -= 1
        client.sock.close()

    def report(self):
        try:
            print(json.dumps(self.counts), flush=True)
        except BrokenPipeError:
            # The benchmark is gone.
            self.halted = True


def request_of(kind, path, requests):
    if kind == "idle":
        return b""
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode() * requests


class ProcessFlood(threading.Thread):
    """count connections of kind over sources, spread as the benchmark's floods spread them, kept by processes
    of their own until stop: at most per_second opened a second in all (None: as fast as the box takes them),
    in the network namespace at network (None: this one). counters, the benchmark's, hold the flood's counts,
    each named after the kind, as they come and once it has ended."""

    def __init__(self, stop, counters, kind, count, sources, per_second=None, network=None, processes=4,
                 path="/settings.js", requests=1):
        super().__init__(daemon=True)
        self._stop_flood, self._counters, self._kind = stop, counters, kind
        quotas = [f"{source}={count // len(sources) + (i < count % len(sources))}" for i, source in enumerate(sources)]
        parts = [quotas[i::processes] for i in range(min(processes, len(sources)))]
        entered = ["nsenter", f"--net={network}"] if network else []
        self._processes = [
            subprocess.Popen(entered + [sys.executable, os.path.abspath(__file__), "--kind", kind, "--sources",
                                        ",".join(part), "--path", path, "--requests", str(requests)]
                             + (["--per-second", str(per_second * len(part) / len(sources))] if per_second else []),
                             stdout=subprocess.PIPE, text=True)
            for part in parts]
        self._latest = [{} for _ in self._processes]
        self.start()

    def run(self):
        pipes = {process.stdout: number for number, process in enumerate(self._processes)}
        try:
            while pipes and not self._stop_flood.is_set():
                for pipe in select.select(list(pipes), [], [], 0.1)[0]:
                    if not self._take(pipes[pipe], pipe):
                        del pipes[pipe]
        finally:
            for process in self._processes:
                process.terminate()
            for number, process in enumerate(self._processes):
                while self._take(number, process.stdout):
                    pass
                if process.wait() != 0:
                    self._counters[f"{self._kind} process failed"] += 1

    def _take(self, number, pipe):
        """The next line of counts of process number: False at its end."""
        line = pipe.readline()
        if not line:
            return False
        self._latest[number] = json.loads(line)
        for key in self._latest[number]:
            self._counters[f"{self._kind} {key}"] = sum(latest.get(key, 0) for latest in self._latest)
        return True


def opened(counters):
    """The connections a process flood has opened so far, of any kind."""
    return sum(value for key, value in counters.items() if key.endswith(" opened"))


def bytes_read(counters):
    """The bytes a process flood's clients have read so far, of any kind."""
    return sum(value for key, value in counters.items() if key.endswith(" bytes read"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--kind", choices=KINDS, required=True)
    parser.add_argument("--sources", required=True, help="ADDRESS=CONNECTIONS, comma-separated")
    parser.add_argument("--per-second", type=float, help="at most so many opened a second; else as fast as taken")
    parser.add_argument("--path", default="/settings.js")
    parser.add_argument("--requests", type=int, default=1, help="requests of path in one write")
    args = parser.parse_args()
    quotas = {source: int(count) for source, count in (part.split("=") for part in args.sources.split(","))}
    flooder = Flooder(args.kind, quotas, args.per_second, request_of(args.kind, args.path, args.requests))

    def halt(*_):
        flooder.halted = True

    signal.signal(signal.SIGTERM, halt)
    signal.signal(signal.SIGINT, halt)
    flooder.run()


if __name__ == "__main__":
    main()
