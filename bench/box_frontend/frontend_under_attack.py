#!/usr/bin/env python3
"""The web frontend under attack and under load: the service program of a build's output folder,
tracking the simulated tracker, while an outsider on the network keeps its HTTP server busy.

    python3 bench/box_frontend/frontend_under_attack.py [--build build/test-normal] [--seconds 30]
        [--part all|availability,memory,gate,workers,outsider,pipelined,keepalive,retention,burst,trim,orphans,
                slowread,slots,tails,stop,shaped,fullspeed]
        [--cores 0-1] [--tail-connections 512]
        [--shaped-rows 16mbit,2mbit,flood,stop,keptalive,keptalive16mbit,settings,status,spread,onewindow,closing,ends,
                       orphans,budget,budgetreadagain,neverreader,pipelining,readonce,readtwice,acceptflood,paused]
        [--keptalive-runs 5] [--spread-addresses 64,128,256,512] [--spread-runs N] [--one-window-addresses 64,100]
        [--one-window-delays 0,10,50] [--one-window-runs 2] [--read-once-runs 2] [--budget-runs 2]
        [--budget-mtus 65536,1500] [--budget-log-megabytes 12] [--paused-runs 2]
        [--worker-rows bodies1,bodies8,downloads1,downloads8,software1,software8] [--ab-build other/build --runs 4]

Measures, and prints as one table:
- availability: /status probes (a new connection each, every half second) answered 200 within
  1 s, and the FreeD packets counted, first without attack, then for the same time with 8
  slowloris connections (a header line every 2 s), 500 idle connections (reopened when the box
  closes them) and 8 clients loading the Software page back to back from a package repository
  that takes 30 s to refresh;
- memory: the service's resident set (sampled every 10 ms) before, at its peak and 10 s after the
  last answer of: one and four /logcontent of a 200 MB log, four /logdownload of it, four requests
  of 500,000 header fields of 100 bytes, and eight downloads at once of a full recording;
- gate: the same, each row on a service of its own, for requests whose body or answer the box could
  hold whole: POST /nonexistent with a chunked body of 400 MiB; POST /applysettings with a chunked
  multipart/form-data body whose boundary is followed by 400 MiB that are not CRLF; POST
  /nonexistent with a gzip body (about 306 kB) of 300 MiB of zeros; POST /nonexistent with a
  Content-Length line ending in a bare LF, and with an empty Content-Length, each followed by
  300 MiB and the end of the sending side; 16 at once GET /settings.js asking 2,700 ranges
  (bytes=0-,0-,...); 32 in a row POST /applysettings with 1 MiB of "["; and one client reading
  /logdownload of the large log at 32 kB/s for --slow-read-seconds (how long the box held on).
  Senders stop once the box answers or closes: a box that answers from the head alone and one that
  reads the whole body are both measured. Answer 0: none came;
- workers: /status polled every second (--polls polls, answered 200 within 1 s counts) and the FreeD
  packets counted without attack, then under each of: 70 connections sending POST /applysettings
  bodies of 4 kB a byte a second, 40 clients reading /logdownload of the large log at 48 KiB/s, and
  40 clients loading the Software page back to back; each from one client address and from eight
  (127.0.0.10 to 127.0.0.17);
- outsider: what one client address (A, 127.0.0.10) leaves to another (B, 127.0.0.20), with the
  package list refresh at its 20 s limit: B polls /status every second (--polls polls, answered 200
  within 1 s counts) and the FreeD rate is set against a window without attack on the same service,
  while A runs 8 slow readers of /logdownload of the large log (48 KiB/s) and then keeps 70
  GET /status on connections of their own open unread (the answered ones sent anew every half
  second); the same, the 70 sent and closed at once, every half second; 8 GET /getsoftwareversions
  back to back and then 64 held GET /status; 8 slow readers alone; 8 Software page loops alone.
  Meanwhile B asks for /getsoftwareversions every 5 s (with the last two attacks /logdownload and
  /debug/record/download too) and counts how each was answered;
- pipelined: the same figures while A opens 300 connections that each send 100 GET /appversion (or
  /status) in one write and read the answers, round after round;
- keepalive: 100 GET /appversion (and /status) one after another on one connection: the first and
  the p50 and p99 of the others, in ms;
- retention: the resident set as in memory for 32 POST /applysettings at once (from the eight
  addresses) of legal 64 KiB JSON bodies, arrays nested 31 deep; and for 500 connections each
  sending a 64 KiB body to /applysettings, all but its last byte or whole, held 3 s, then closed;
- burst: one address (A) sending 8, 16 and 24 GET /status at once, each on a new connection, 10
  rounds 100 ms apart, each round once every answer of the last was read, with the service on one
  processor and on two (the first of --cores, or 0 and 0-1): the 503s of each round; the eight
  addresses sending 16 each at once with a newcomer (B) sending one, 10 rounds: the 503s and B's
  answers; and 16 at once from A, 10 rounds 0.3 s apart, on one processor;
- trim: a probe's GET /status every 20 ms, on one kept-alive connection (from its send to its
  answer) and on new connections (from the connect to the answer): p50, p99 and max, in ms, with
  and without a client that sends a large request (POST /rename of 64 KiB arrays nested 31 deep,
  refused as not a name) every second, so that the memory is handed back to the system once a
  second; the heap is first spread over the workers' arenas by 32 such requests at once.
- orphans: the kernel's TCP memory (/proc/net/sockstat of the run's network namespace) and its
  orphaned sockets before, at their peak and 30 s after 300 and 600 connections from three addresses
  (client receive buffer 4 KiB) each sent 100 pipelined GET /settings.js and never read, while they
  keep their sockets; with the service's resident set as in memory; /logdownload read at full
  speed (its rate) and at 48 KiB/s (whole or not; its tail outlasts the head's deadline); the same
  figures 75 s after 100 /logdownload of a 32 MB log from the eight addresses (the box serves 8 at
  once, 2 per address, and answers the others 503) each read 256 KiB and then not at all, and 30 s
  after 100 connections of 100 pipelined GET /settings.js (4 KiB receive buffer) each read 64 KiB
  and then not at all, with the status of each first answer. A box may keep a stalled download until
  its slot is wanted or it stops: each row gives port 80's sockets at the end of the window (TIME-WAIT
  aside), their states and unsent bytes, which the TCP memory then counts;
- slowread: with the loopback's MTU at 1500, each row on a service of its own with a log of 8.9 MB
  (9.5 MB as /logdownload serves it, measured at full speed first): /logdownload read at 1,
  10 and 20 KiB/s for 30 s and then at full speed, with Connection: close and kept alive; at 48
  KiB/s for 5 s, paused 30 s, then at full speed; curl --limit-rate 10k for at most 60 s (its exit
  code: 28 is still reading, 18 or 56 a cut); 100 pipelined GET /settings.js on one connection
  (4 KiB receive buffer) read at 16 KiB/s for at most 120 s: the answers that came whole. With the
  MTU at 65536, the 10 KiB/s row and a 1 KiB/s reader with a 4 KiB receive buffer. Each row says
  how the answer ended (whole answer: its last chunk came; reset by the box; closed before its end;
  still open) and when, with when the reset came where the client saw it only later, having still
  to read what came before it, and the bytes read against the size at full speed. Then, at once on
  one service with a log of 24 MB, each from an address of its own (an address holds two slow
  routes): curl --limit-rate 1k, 10k and 50k for at most 300 s (exit 28, still reading, for a box
  that keeps them), and a reader at 48 KiB/s for 5 s, paused 300 s, then at full speed;
- slots: at MTU 1500, a log of 16 MB: 8 /logdownload from four addresses, two each, that read
  64 KiB and then nothing, holding every slow route; 5 s later a fifth address asks /logdownload,
  again after each 503's Retry-After for at most 150 s: when it was answered (from its first
  request), its 503s, whether it read the answer whole at full speed; and how the 8 stood by then;
- tails: at MTU 1500, a log of 16 MB, a round from 32 addresses (127.0.1.1 to .32) and one from a
  single address (A): 512 clients (--tail-connections), each asking /logdownload on a connection
  with a 1 MiB receive buffer (again after each 503's Retry-After, a second after a failure),
  reading it at full speed until about 2.5 MiB are left, then 1448 bytes every 50 s. The box serves
  8 downloads at once, 2 per address, so the clients get theirs in turn (a refused one again after
  its Retry-After and a spread as long): a route gives its slot back once it has written the last
  chunk into the socket, and the box holds what is unsent, about 0.5 MB at MTU 1500 (the client's
  receive buffer takes about 2 MB; with 3 MiB left the last write waits for room, and with it the
  slot, until the kernel grows the box's send buffer). No client asks while the kernel's TCP memory
  is at its pressure threshold (net.ipv4.tcp_mem, the machine's). Every 2 s for 150 s:
  port 80's sockets (ss, TIME-WAIT aside): their count, Send-Q sum and memory (skmem r + w + f), at
  most; the tails open, at most; meanwhile B polls /status every 2 s (answered 200 within 1 s counts)
  and, from 2 s in, reads /logdownload at 10 KiB/s for 120 s, then at full speed (again after each
  503 for 30 s): whole or not. With the service's processor time over the window, the cost of
  following the held connections, and how the clients stood at the end;
- stop: at MTU 1500, SIGINT to a service holding 32 download tails as in tails whose clients take
  nothing more, 8 /logdownload read 64 KiB and then not at all, and 300 connections of 100 pipelined
  GET /settings.js unread (4 KiB receive buffer) sent 2 s before it, and again 8 s before: the seconds
  to its exit, and before it and 3 s after, the orphaned sockets (/proc/net/sockstat) and port 80's
  sockets (count, states, Send-Q sum);
- shaped: at MTU 1500, the box's answers to B (127.0.0.20) over a link of a few Mbit/s (tc's htb on the
  loopback; the rest of its traffic unshaped): /logdownload read at full speed over 16 Mbit/s (a log
  of 200 MB, about 100 s) and over 2 Mbit/s (20 MB, about 90 s), while 7 downloads from four other
  addresses, begun 2 s later, read 64 KiB and then nothing, holding the other slow slots (the reader's
  download is the oldest, the first to give way if its takes are missed), and from 62 s, once these have
  taken nothing for longer than the box's minute, two more addresses ask /logdownload every 5 s: whole
  or not and when, the askers' answers, and which of the stalled ones the box ended; a /logdownload
  with Connection: close (a log of 16 MB) read at full speed to its last 2.5 MiB, then at 20 KiB/s,
  while, once the box has ended the connection, A keeps 600 idle connections open (reopened when
  closed), past the box's 512: at MTU 65536 with a 64 KiB receive buffer (the box's socket holds about
  2.4 MiB of the tail) and at MTU 1500 with 1 MiB (it holds about 0.6 MiB): whole or not, the box's
  end when the flood began and port 80's sockets at most; SIGINT while B reads such a tail, its last
  0.7 MB unread, at full speed over 4 Mbit/s and A another at 64 KiB every 300 ms: whether each came
  whole, the box's end of each at the stop, and the seconds to the exit. Kept alive (no Connection:
  close, as browsers and curl ask) while A holds 600 idle connections (reopened when closed) past the
  box's 512: /logdownload of a 20 MB log, each of --keptalive-runs runs on a service of its own, read
  with a 256 KiB receive buffer at full speed to its last 3 MB, then at 40 KiB/s, the flood begun with
  the tail, and read at full speed over 16 Mbit/s, the flood on throughout, so that the box's worker
  hands the connection back while the flood is on: whole or not and when (reset by the box, and when
  the client could have seen it), how the connection ended within 20 s of the whole answer (closed at
  the box's 10 s head deadline as due, reset, still open), when the flood stood at the cap and when the
  box had written the last of the answer into the socket (seconds from the answer's head), port 80's
  sockets at most; GET /settings.js (about 11 kB) on a connection with a 4 KiB receive buffer, read
  at 1 KiB/s by its Content-Length, the 600 from A and then spread over the eight addresses: the same
  figures; a browser's GET /status every second, 60 times, on one connection during A's flood (opened
  anew when the box ends it, the request sent once more when the end came before its answer): those
  answered 200 within 1 s, the slowest, and the connection's resets and closes. Spread: at MTU 1500, a
  browser's six kept-alive connections from B while 600 idle connections (reopened when closed) come
  from N addresses (64, 128, 256 and 512; 127.1.0.1 on, --spread-addresses): a /logdownload of a 20 MB
  log read as the kept-alive one above (256 KiB receive buffer, its last 2 MiB at 40 KiB/s, the flood
  begun with its tail); GET /settings.js read at 1 KiB/s through a 4 KiB receive buffer, asked again
  after each answer; GET /status every second, 60 polls, as above; three connections left idle after one
  answer. Once the flood stands at the cap: the download whole or not and how its connection ended, the
  page's whole and cut answers and the ends of its connection between answers, the polls answered within
  1 s and the connection's ends, how and when each idle one ended, port 80's sockets at most. Budget: at
  each of --budget-mtus (65536 and 1500), /logdownload of a 12 MB log (--budget-log-megabytes) with
  Connection: close from A addresses, T each (64 x 3 and 33 x 5; --budget-runs), 8 at once as the slow
  slots allow, each read at full speed (16 KiB receive buffer) until the box's socket holds at most
  64 MiB / (A + 1) / T of it, and what the address's earlier ones left of theirs, and then not at all,
  so that each address holds just under its part of the box's budget of 64 MiB once another holds some
  too; the box's work for these downloads is most of the row's time, and its first tails are to be
  within the minute after which one that takes nothing
  goes first anyway. Then B asks two at once with 4 MiB receive buffers, read at full speed to their
  last 10 MiB (the two sockets take that much), then at 20 KiB/s until 20 s after the box has written
  the last of both into the sockets, then at full speed: whole or not and when reset, the attackers'
  tails the box reset and when, port 80's Send-Q at most. Budget, read again (budgetreadagain): the same,
  the attackers' tails that the box wrote its last into 35 s and more before the set-up's end read once
  more there (what the receive buffer holds, once), then not at all: with how many were read.
  Never-reader: a kept-alive connection with a 4 KiB receive buffer sends GET /settings.js and reads
  nothing, then GET /status every second on it, 130 at most: at MTU 1500 one (a few KiB left unsent),
  at MTU 65536 six in one write (close to 64 KiB; at MTU 1500 the box's socket takes about 50 KB from a
  client that takes nothing, and a worker would wait for the rest): what the box holds of it, when it
  ended it and how, and the /status sent by then.
  One-window: the spread row's browser while the 600 come from 64 and from 100 addresses as kept-alive
  connections each asking GET /settings.js through a 4 KiB receive buffer and never reading (its kernel
  takes one window of the answer), reopened when the box ends them, as fast as the box takes them and at
  most 300 a second, on the loopback and with their packets to the box held 10 and 50 ms one way
  (--one-window-delays; the build's fixtures/slowlink, or the benchmark's own build's, puts the flood in a
  network namespace of its own behind a link of MTU 1500 that holds them) (--one-window-runs runs each),
  with how many the flood opened a second once at the cap.
  Read-once: the same browser while the 600 come from 64 addresses, each asking GET /settings.js through a
  4 KiB receive buffer and reading what it holds once, 0.3 to 0.5 s after its answer began to come, and
  then never, reopened when the box ends them, at most 300 and at most 150 a second (--read-once-runs runs
  each). Read-twice: the same, each connection asking 3 GET /settings.js in one write and reading what its
  buffer holds twice, the second time once more came after the first read reopened its window, at most 300
  a second: with the MB/s the flood read once at the cap. Paused: the spread row's browser under the
  one-window flood from 64 addresses, at most 2,000 opened a second, its download taking nothing for 30 s
  at a point of its tail: as the box has written the last byte of the answer into its socket (what the
  client acknowledged and the socket holds, seen by ss, is the whole answer), as the tail begins, and 10 s
  into it; then reading on (--paused-runs runs each): whole or not, reset or not, the bytes short, and
  when the box ended it from the pause's start. Accept flood: the same browser while 2048 idle
  connections from 64 addresses are each reopened as soon as the box ends one, so that its listen queue
  always holds more than it accepts in a sweep period: how many were opened a second; a client that sends
  20 GET /settings.js in one write (16 KiB receive
  buffer) and reads nothing until the box holds back the rest, then reads at full speed: how soon after its
  read its last answer came whole (the box looks every 0.1 s); and one that sends GET /settings.js and
  never reads: when the box ended it, from when its answer came. The one-window, read-once, read-twice and accept
  floods, and the one-window connections of the orphans and pipelining rows, are kept by processes of
  their own (connection_floods.py, beside this script) that connect without blocking, so that the box, not
  the benchmark, sets how fast they come. Closing: B's traffic over 1 Mbit/s (htb): 10 GET
  /settings.js one after another, each on a new connection (5 HTTP/1.1 with Connection: close, 5
  HTTP/1.0), then 10 on one kept-alive connection, while 600 idle connections come from 64, 256 and 512
  addresses: how each answer ended. Ends: the spread row's browser under the idle flood from 256 and 512
  addresses, its page read straight from its socket 1 KiB a second; for each connection of the download,
  the page and the idle ones that the box ended, a FIN or a reset, the bytes of its answer then in the
  client's kernel receive queue, for a reset with bytes queued whether the client's window was shut, and
  the bytes of the answer that had not come. Orphans: 600 one-window connections from 64 addresses,
  reopened when ended, for 60 s: the namespace's orphans and TCP memory before, at most and 15 s after.
  Pipelining: B sends 100 GET /status in one write (4 KiB receive buffer) and reads them at 40 KiB/s,
  while the eight addresses each keep two /logdownload read at 16 KiB/s (the slow routes' 8 at most; a
  refused one asked again after its Retry-After) and six connections of 100 GET /settings.js in one write
  (4 KiB receive buffer) never read, reopened when ended, whose answers past what the box's socket takes
  hold a worker each until the write limit: the answers whole and their status, and the workers busy
  (the front end's threads not waiting on a futex), sampled every 0.2 s. --shaped-rows picks rows;
- fullspeed: curl /logdownload of the large log at full speed, each run on a service of its own,
  --runs runs alternating between --build and --ab-build, at loopback MTUs 1500 and 65536: the
  median and range in MB/s, from the answer's first byte to its last. With --ab-build the workers
  part's rows (--worker-rows picks them) run so too, the whole part on each build in turn.

Runs as root, in network and mount namespaces of its own (unshare): the fixed ports (80 for the
web frontend, 48101 and 48052 for the tracker) are its own, so nothing else on the machine is in
its way, and a folder of the run is mounted on /var/log. The service finds stand-ins for the
system programs first in its PATH: apt-get sleeps through "update" like a slow repository,
apt-cache offers one version, shutdown, hostnamectl, dpkg-query and systemd-run do nothing.
Figures from a shared machine are noisy: say how loaded it was.
"""

import argparse
import collections
import contextlib
import errno
import fcntl
import http.client
import ipaddress
import itertools
import math
import struct
import json
import os
import random
import re
import resource
import select
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import termios
import threading
import time
import zlib

from connection_floods import ProcessFlood, bytes_read, opened

SANDBOXED = "KX_FRONTEND_BENCH_SANDBOXED"
TCP_PRESSURE = "KX_FRONTEND_BENCH_TCP_PRESSURE"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WEB = ("127.0.0.1", 80)
STANDINS = {
    "apt-get": 'for a in "$@"; do [ "$a" = update ] && exec sleep "$KX_BENCH_REPOSITORY_SECONDS"; done\nexit 0\n',
    "apt-cache": 'echo "kestrovanix-norvo | 1.0.0 | file:/repository ./ Packages"\n',
    "dpkg-query": "echo 1.0.0\n",
    "systemd-run": "exit 0\n",
    "shutdown": "exit 0\n",
    "hostnamectl": "exit 0\n",
}
# What the Software page loads, its package listing last.
SOFTWARE_PAGE = ("/software.html", "/style.css", "/common.js", "/software.js", "/getsoftwareversions")
# Client addresses of the attacks that come from several; the tracker is on 127.0.0.2.
ATTACKERS = tuple(f"127.0.0.{10 + i}" for i in range(8))
# One client address that takes what it can, and another, an operator's, that should still be served.
OUTSIDER = ATTACKERS[0]
OPERATOR = "127.0.0.20"
STREAMED_AND_SLOW = ("/logdownload", "/debug/record/download", "/getsoftwareversions")
MIB = 1 << 20
# The box's cap on connections, past which a new one resets another, and the seconds after its last answer
# at which it closes a kept-alive connection that asked nothing more.
BOX_CONNECTIONS = 512
HEAD_DEADLINE = 10.0
# Large enough that a reader of the slowread part is far from its end after 30 s at 20 KiB/s with the
# kernel's buffers full, so that the full speed after has a tail of megabytes to read.
SLOW_READ_LOG_MB = 8
# Longer than 50 KiB/s reads in five minutes.
LONG_READ_LOG_MB = 24
# Of the slots, tails and stop parts: several megabytes for a tail to be read at full speed first.
TAILS_LOG_MB = 16
# The addresses of the tails part's clients, two slow slots each.
TAIL_SOURCES = tuple(f"127.0.1.{1 + i}" for i in range(32))
# Addresses no other row uses, of the floods and attacks that come from hundreds.
SPREAD_SOURCES = tuple(f"127.1.{i // 250}.{1 + i % 250}" for i in range(BOX_CONNECTIONS))
# (Mbit/s, log megabytes) of the shaped part's full-speed downloads over a slow link: each lasts well past
# the box's minute for a download that takes nothing, after which a stalled one gives way to a newcomer.
SHAPED_DOWNLOADS = ((16, 200), (2, 20))
# (loopback MTU, receive buffer) of the shaped part's tails read slowly: the box's socket holds a couple
# of MiB of the tail, or the client's does and the box's about 0.5 MB.
FLOODED_TAILS = ((65536, 64 * 1024), (1500, MIB))
# Of the shaped part's kept-alive downloads: a tail of megabytes read slowly outlasts the box's head deadline.
KEPT_ALIVE_LOG_MB = 20
# What the box's sockets may hold unsent for the connections it has ended or held back, all together, and
# the slow routes it serves at once.
HELD_BUDGET = 64 * MIB
SLOW_SLOTS = 8
# Of the spread row: how many addresses the flood comes from, with the runs of each, the 256 and 512
# where an address's part of the connections is smaller than a browser holds.
SPREAD_RUNS = {64: 1, 128: 1, 256: 3, 512: 3}
# Of the one-window row: how many addresses its flood comes from (within what a browser opens at the cap, 8),
# and at how many connections a second it is opened, None as fast as the box takes them.
ONE_WINDOW_ADDRESSES = (64, 100)
ONE_WINDOW_RATES = (None, 300)
# Milliseconds the one-window flood's packets to the box are held, one way: 0 on the loopback, others over the
# fixtures' slowlink, as behind a loaded LAN, Wi-Fi or a routed network.
ONE_WINDOW_DELAYS = (0, 10, 50)
# Of the read-once row: its flood's addresses, and at how many connections a second it is opened at most.
READ_ONCE_ADDRESSES = 64
READ_ONCE_RATES = (300, 150)
# Of the read-twice row: the requests in each connection's one write, more than one window holds, and its rates.
READ_TWICE_REQUESTS = 3
READ_TWICE_RATES = (300,)
# Of the paused row: the one-window flood's addresses and its connections a second at most, and where in its tail
# the download pauses: once the box has written the last of it into its socket, or seconds into the tail.
PAUSED_FLOOD = (64, 2000)
PAUSE_POINTS = ("written", 0.0, 10.0)
# Of the accept flood: its addresses, and its connections, so many more than the box's cap that those waiting
# in its listen queue take the box longer than a sweep period to accept.
ACCEPT_FLOOD = (64, 2048)
# Of the accept flood's row: the addresses of a client held back for the answers it left unread, and of one
# that never reads; neither the browser's, so that each is weighed as a client of its own.
HELD_BACK_SOURCE, NEVER_READER_SOURCE = "127.0.0.21", "127.0.0.22"
# What a client may leave unread of its answers before its next pipelined request waits.
UNSENT_BOUND = 64 * 1024
# Of the closing row: the idle flood's addresses with the runs of each, and the Mbit/s of the client's link.
CLOSING_RUNS = {64: 1, 256: 2, 512: 2}
CLOSING_MBITS = 1
# Of the ends row: the idle flood's addresses.
ENDS_ADDRESSES = (256, 512)
# Of the budget row: (addresses, tails of each) holding just under the held bytes' budget between them, and
# a log whose download is longer than the victims' 10 MiB tails; no longer, for the box's processor time for
# the attackers' downloads keeps their first tails within the box's minute for one that takes nothing.
BUDGET_ATTACKS = ((64, 3), (33, 5))
BUDGET_LOG_MB = 12
# Of the budget row's variant: the seconds an attacker's tail stands untaken before it is read once more, past the
# box's fresh time, and the loopback MTUs of both.
BUDGET_READ_AGAIN = 35.0
BUDGET_MTUS = (65536, 1500)
# (loopback MTU, GET /settings.js in its first write) of the never-reader rows: a little of the answer left
# unsent, and close to 64 KiB, which at MTU 1500 the box's socket does not take from a worker for a client
# that takes nothing (its last answer would wait for the write timeout).
NEVER_READERS = ((1500, 1), (65536, 6))
# Seconds between the stop part's unread pipelines and the stop: while their clients' kernels may still
# grow their windows, and long after.
STOP_OPENED = (2.0, 8.0)
# (label, slow_read options) of the slowread part's /logdownload readers, at each loopback MTU.
SLOW_READS = tuple(
    (f"{rate} KiB/s 30 s, then full speed, {'Connection: close' if close else 'kept alive'}",
     dict(rate=rate * 1024, seconds=30, full_speed_after=True, close=close))
    for rate in (1, 10, 20) for close in (True, False)) + (
    ("48 KiB/s 5 s, paused 30 s, then full speed", dict(rate=48 * 1024, seconds=35, pause=(5, 30),
                                                          full_speed_after=True)),)
SLOW_READS_LARGE_MTU = (
    ("10 KiB/s 30 s, then full speed, Connection: close",
     dict(rate=10 * 1024, seconds=30, full_speed_after=True, close=True)),
    ("1 KiB/s 30 s, 4 KiB buffer, then full speed, Connection: close",
     dict(rate=1024, seconds=30, full_speed_after=True, close=True, receive_buffer=4096)),
)


class Counters(dict):
    def __missing__(self, key):
        return 0


def request(method, path, body=None, timeout=5.0, read=True, source=None, headers=None):
    """(status, body length) of one request on a new connection; (0, 0) without an answer."""
    connection = http.client.HTTPConnection(*WEB, timeout=timeout, source_address=source and (source, 0))
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        size = 0
        while read:
            chunk = response.read(1 << 16)
            if not chunk:
                break
            size += len(chunk)
        return response.status, size
    except (OSError, http.client.HTTPException):
        return 0, 0
    finally:
        connection.close()


class RssSampler(threading.Thread):
    """The service's resident set every 10 ms; peak() since the last reset()."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self._path = f"/proc/{pid}/status"
        self._lock = threading.Lock()
        self._peak = 0
        self.current = 0
        self.start()

    def run(self):
        while True:
            try:
                with open(self._path) as status:
                    rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
            except (OSError, StopIteration):
                return
            with self._lock:
                self.current = rss
                self._peak = max(self._peak, rss)
            time.sleep(0.01)

    def reset(self):
        with self._lock:
            self._peak = self.current

    def peak(self):
        with self._lock:
            return self._peak


class FreeDCounter(threading.Thread):
    def __init__(self):
        super().__init__(daemon=True)
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", 0))
        self.port = self.socket.getsockname()[1]
        self.count = 0
        self.start()

    def run(self):
        while True:
            self.socket.recv(256)
            self.count += 1


class Prober(threading.Thread):
    """GET /status from source every period until stopped, or polls times; answered counts 200s
    within 1 s, statuses every status (0: none within 1 s)."""

    def __init__(self, stop, period=0.5, polls=None, source=None):
        super().__init__(daemon=True)
        self._halt = stop
        self._period = period
        self._polls = polls
        self._source = source
        self.sent = 0
        self.answered = 0
        self.statuses = collections.Counter()
        self.start()

    def run(self):
        while not self._halt.is_set() and (self._polls is None or self.sent < self._polls):
            started = time.monotonic()
            status, _ = request("GET", "/status", timeout=1.0, source=self._source)
            self.sent += 1
            self.statuses[status] += 1
            if status == 200 and time.monotonic() - started <= 1.0:
                self.answered += 1
            self._halt.wait(max(0.0, self._period - (time.monotonic() - started)))


def connect(source=None):
    client = open_connection(source)
    client.setblocking(False)
    return client


def slowloris(stop, counters):
    while not stop.is_set():
        client = None
        try:
            client = socket.create_connection(WEB, timeout=5)
            client.sendall(b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            line = 0
            while not stop.wait(2.0):
                client.sendall(b"X-Line-%d: slow\r\n" % line)
                line += 1
        except OSError:
            counters["slowloris closed by the box"] += 1
            stop.wait(0.1)
        finally:
            if client is not None:
                client.close()


def idle_connections(stop, counters, count=500, source=None):
    held = []
    while not stop.is_set():
        kept = []
        for client in held:
            try:
                if client.recv(1, socket.MSG_DONTWAIT) == b"":
                    raise ConnectionResetError
                kept.append(client)
            except BlockingIOError:
                kept.append(client)
            except OSError:
                counters["idle closed by the box"] += 1
                client.close()
        held = kept
        while len(held) < count and not stop.is_set():
            try:
                held.append(connect(source))
            except OSError:
                counters["idle connect failed"] += 1
                break
        stop.wait(0.5)
    for client in held:
        client.close()


def process_flood(kind, per_second=None, network=None, **options):
    """A flooder for floods: connections of kind (connection_floods' kinds: idle, one-window, read-once,
    read-twice), each reopened when the box ends it, at most per_second a second in all (None: as fast as the box
    takes them), kept by processes of their own, in the network namespace at network (None: the run's)."""
    return lambda stop, counters, count, sources: [
        ProcessFlood(stop, counters, kind, count, sources, per_second, network, **options)]


def software_loads(stop, counters, source=None):
    while not stop.is_set():
        for path in SOFTWARE_PAGE:
            status, _ = request("GET", path, timeout=120, source=source)
        counters[f"software page {status}"] += 1


def open_connection(source=None, timeout=5.0, receive_buffer=None):
    """A connection to the web frontend from source, an address on loopback."""
    client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        if receive_buffer:
            client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        if source:
            client.bind((source, 0))
        client.settimeout(timeout)
        client.connect(WEB)
    except OSError:
        client.close()
        raise
    return client


def connect_and_send(clients, count, data, sources, failures, **options):
    """count connections over the sources in turn, each sending data in one write: those made go to
    clients (for the caller to close, also when this is interrupted), those that failed counted in
    failures."""
    for i in range(count):
        try:
            client = open_connection(sources[i % len(sources)], **options)
        except OSError:
            failures["connect failed"] += 1
            continue
        clients.append(client)
        try:
            client.sendall(data)
        except OSError:
            failures["send failed"] += 1


def head(request_line, *fields):
    """A request head; a field that ends in a line feed of its own keeps it in place of CRLF."""
    lines = [request_line, "Host: 127.0.0.1", *fields]
    return "".join(line if line.endswith("\n") else line + "\r\n" for line in lines).encode() + b"\r\n"


def chunked(pieces):
    for piece in pieces:
        yield b"%x\r\n" % len(piece)
        yield piece
        yield b"\r\n"
    yield b"0\r\n\r\n"


def gzip_of_zeros(size):
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(MIB)
    return b"".join(compressor.compress(zeros) for _ in range(size // MIB)) + compressor.flush()


def read_answer(client):
    """(status, body length) of the answer on client; (0, 0) without one."""
    response = http.client.HTTPResponse(client)
    try:
        response.begin()
    except (OSError, http.client.HTTPException):
        return 0, 0
    size = 0
    try:
        while chunk := response.read(1 << 16):
            size += len(chunk)
    except (OSError, http.client.HTTPException):
        pass
    return response.status, size


def send_until_answered(client, data, timeout):
    """False once the box has answered or closed: the rest of data is not sent."""
    view = memoryview(data)
    while view:
        readable, writable, _ = select.select([client], [client], [], timeout)
        if readable:
            return False
        if not writable:
            raise TimeoutError("the box neither read nor answered")
        try:
            view = view[client.send(view):]
        except (BrokenPipeError, ConnectionResetError):
            return False
    return True


def raw_request(request_head, body=(), end_body=False, timeout=120.0):
    """(status, body length) of the answer to a request sent as given: its head, then the pieces of
    its body until the box answers or closes; (0, 0) without an answer. A box may answer from the
    head alone and close, so a reset while sending ends the sending, not the request. end_body shuts
    the sending side after the last piece, the end of a body whose length nothing states."""
    try:
        client = open_connection(timeout=timeout)
    except OSError:
        return 0, 0
    with client:
        try:
            if all(send_until_answered(client, piece, timeout) for piece in itertools.chain([request_head], body)):
                if end_body:
                    client.shutdown(socket.SHUT_WR)
        except OSError:
            return 0, 0
        return read_answer(client)


def answers(results):
    """A row's answers: each status with how many came, and the largest answer's size."""
    counted = collections.Counter(status for status, _ in results)
    text = ", ".join(f"{status} x{count}" if count > 1 else str(status) for status, count in sorted(counted.items()))
    largest = max(size for _, size in results)
    return text + (f", largest {largest / 1e6:.1f} MB" if largest > 1e6 else "")


Reading = collections.namedtuple(
    "Reading", "status received seconds ending slow reset_at refused waited afterwards paused",
    defaults=(0, 0.0, None, None))
TCP_ESTABLISHED, TCP_CLOSE = 1, 7


def tcp_state(client):
    return client.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]


def was_reset(client):
    """Whether the connection has been reset, though the client may still read what came before."""
    return tcp_state(client) == TCP_CLOSE


def retry_after(value):
    """The seconds a 503's Retry-After asks for; 1 without one."""
    try:
        return float(value)
    except (TypeError, ValueError):
        return 1.0


def served_head(path, source, fields, receive_buffer, stop, retry_for):
    """A connection with the head of path's answer read, asked again once each 503's Retry-After is over
    for retry_for seconds from the first request: (client, response, 503s, seconds to the answer)."""
    asked, refused = time.monotonic(), 0
    while True:
        client = open_connection(source, timeout=30.0, receive_buffer=receive_buffer)
        try:
            client.sendall(head(f"GET {path} HTTP/1.1", *fields))
            response = http.client.HTTPResponse(client)
            response.begin()
        except BaseException:
            client.close()
            raise
        waited = time.monotonic() - asked
        pause = retry_after(response.getheader("Retry-After"))
        if response.status != 503 or waited + pause > retry_for or stop.is_set():
            return client, response, refused, waited
        client.close()
        refused += 1
        stop.wait(pause)


def slow_read(path, rate, stop, seconds, source=None, pause=None, full_speed_after=False, close=False,
              receive_buffer=64 * 1024, retry_for=0.0):
    """Reads path's answer at rate bytes a second for seconds, or until stop: its status, the bytes
    read, the seconds it lasted, how it ended, the bytes read at rate and, when seen while it waited
    to read at rate, the seconds at which the connection was reset; with the 503s and the seconds
    before the answer, when it is asked again after each 503 for retry_for seconds. pause, (after,
    length): reading stops that long once it has lasted after seconds; full_speed_after: the rest of
    the answer at full speed once the seconds are over; close: the request asks for the connection's
    close."""
    started = time.monotonic()
    status, received, slow, ending, reset_at, refused, waited = 0, 0, 0, "still open", None, 0, 0.0

    def due(count):
        """When count bytes are to have been read."""
        reading = count / rate
        return started + reading + (pause[1] if pause and reading >= pause[0] else 0.0)

    fields = ("Connection: close",) if close else ()
    try:
        # A small receive buffer, as on a slow link: the box cannot push the answer ahead into it.
        client, response, refused, waited = served_head(path, source, fields, receive_buffer, stop, retry_for)
        status = response.status
        started = time.monotonic()
        with client:
            while not stop.is_set():
                slowly = time.monotonic() - started < seconds
                if not slowly and not full_speed_after:
                    break
                data = response.read(max(1, int(rate / 4)) if slowly else 1 << 16)
                if not data:
                    # A chunked answer ends so only at its last chunk.
                    ending = "whole answer"
                    break
                received += len(data)
                if slowly:
                    slow = received
                    until = min(due(received), started + seconds)
                    while (left := until - time.monotonic()) > 0 and not stop.wait(min(left, 0.25)):
                        if reset_at is None and was_reset(client):
                            reset_at = time.monotonic() - started
    except (OSError, http.client.HTTPException) as error:
        ending = ending_of(error)
    return Reading(status, received, time.monotonic() - started, ending, slow, reset_at, refused, waited)


def ending_of(error):
    """How the reading of an answer that failed with error ended."""
    if isinstance(error, TimeoutError):
        return "stalled 30 s"
    if isinstance(error, ConnectionResetError):
        return "reset by the box"
    if isinstance(error, http.client.IncompleteRead):
        return "closed before its end"
    return "cut by the box"


class TailRead(threading.Thread):
    """path's answer read from source on a connection it asks to be closed, or kept alive, at full speed
    until about tail bytes of size are left (none with a tail of size) and from then on chunk bytes every
    period (at full speed with period 0), for at most seconds; once hurry is set, the rest at full speed.
    received counts the bytes as they come, in_tail is set once the tail begins, answered is when the head
    came, peer is the client's end of the connection and client its socket; reading, once joined, is as
    slow_read's, with the tail's bytes as its slow ones and, kept alive, how the connection ended within
    watch seconds of a whole answer. pause, (due, seconds): in its tail, the reader takes nothing for seconds
    once due, seconds into its tail or a function of the reader that says whether it is; reading.paused is
    when the pause began (from the head) and the bytes of the tail then left."""

    def __init__(self, path, size, tail, source=None, chunk=1 << 16, period=0.0, seconds=300.0,
                 receive_buffer=None, keep_alive=False, watch=2 * HEAD_DEADLINE, pause=None):
        super().__init__(daemon=True)
        self._path, self._left, self._source, self._buffer = path, size - tail, source, receive_buffer
        self._chunk, self._period, self._seconds = chunk, period, seconds
        self._keep_alive, self._watch, self._pause, self._size = keep_alive, watch, pause, size
        self.received, self.in_tail, self.peer, self.reading = 0, threading.Event(), None, None
        self.client, self.answered, self.hurry = None, None, threading.Event()
        self.start()

    def run(self):
        started, status, ending, tail, reset_at, afterwards = time.monotonic(), 0, "still open", 0, None, None
        paused = None
        try:
            client, response, _, _ = served_head(self._path, self._source,
                                                 () if self._keep_alive else ("Connection: close",), self._buffer,
                                                 threading.Event(), 0.0)
            self.client, self.peer, status = client, client.getsockname(), response.status
            self.answered = started = time.monotonic()
            with client:
                if self._left <= 0:
                    self.in_tail.set()
                    due = tail_began = 0.0
                while (elapsed := time.monotonic() - started) < self._seconds:
                    slowly = self.in_tail.is_set() and not self.hurry.is_set()
                    data = response.read(self._chunk if slowly else 1 << 16)
                    if not data:
                        ending = "whole answer"
                        break
                    self.received += len(data)
                    if not self.in_tail.is_set():
                        if self.received >= self._left:
                            self.in_tail.set()
                            due = tail_began = elapsed
                        continue
                    tail += len(data)
                    if reset_at is None and was_reset(client):
                        reset_at = elapsed
                    if slowly and paused is None and self._pause_due(elapsed - tail_began):
                        paused = (time.monotonic() - started, self._size - self.received)
                        time.sleep(self._pause[1])
                        due += self._pause[1]
                    if slowly:
                        due += self._period
                        time.sleep(max(0.0, min(due, self._seconds) - (time.monotonic() - started)))
                seconds = time.monotonic() - started
                if ending == "whole answer" and self._keep_alive:
                    afterwards = kept_alive_end(client, self._watch)
        except (OSError, http.client.HTTPException) as error:
            ending, seconds = ending_of(error), time.monotonic() - started
        self.reading = Reading(status, self.received, seconds, ending, tail, reset_at, afterwards=afterwards,
                               paused=paused)

    def _pause_due(self, in_tail):
        if self._pause is None:
            return False
        due = self._pause[0]
        return due(self) if callable(due) else in_tail >= due


def kept_alive_end(client, seconds):
    """How a kept-alive connection whose answers have all been read ended within seconds, and when:
    closed, reset or still open."""
    started = time.monotonic()
    client.settimeout(seconds)
    try:
        how = "sent more" if client.recv(1) else "closed"
    except TimeoutError:
        how = "still open"
    except ConnectionResetError:
        how = "reset"
    except OSError as error:
        how = failure(error)
    return how, time.monotonic() - started


def paused_shown(reading, pause):
    """When a reading paused, and how its answer ended from then."""
    if pause is None:
        return ""
    if reading.paused is None:
        return "; never paused"
    began, left = reading.paused
    end = "" if reading.ending == "whole answer" else (
        f", {reading.ending} {reading.seconds - began:.1f} s after the pause began"
        + (f" (reset {reading.reset_at - began:.1f} s after)" if reading.reset_at is not None else ""))
    return f"; paused {pause[1]:.0f} s from {began:.1f} s, {left / 1024:.0f} KiB left{end}"


def kept_alive_shown(reading):
    """How a kept-alive connection ended after its whole answer: closed at the box's head deadline is its
    due end."""
    if reading.afterwards is None:
        return "no whole answer"
    how, seconds = reading.afterwards
    if how == "closed" and HEAD_DEADLINE - 1 <= seconds <= HEAD_DEADLINE + 2:
        return f"closed at the head deadline, {seconds:.1f} s after the whole answer"
    return f"{how} {seconds:.1f} s after the whole answer"


def queued(client):
    """The bytes that have come on client's socket and wait to be read; None once it is closed."""
    try:
        return struct.unpack("i", fcntl.ioctl(client.fileno(), termios.FIONREAD, b"\0" * 4))[0]
    except (OSError, ValueError):
        return None


def slow_bodies(stop, counters, source):
    """POST /applysettings whose 4 kB body comes a byte a second; again once the box ends it."""
    while not stop.is_set():
        try:
            with open_connection(source) as client:
                client.sendall(head("POST /applysettings HTTP/1.1", "Content-Type: application/json",
                                    "Content-Length: 4096"))
                while not stop.wait(1.0) and not select.select([client], [], [], 0)[0]:
                    client.sendall(b" ")
                if stop.is_set():
                    return
                counters[f"slow body answered {read_answer(client)[0]}"] += 1
        except OSError:
            counters["slow body cut by the box"] += 1
            stop.wait(0.1)


def slow_downloads(stop, counters, source, rate=48 * 1024, retry_for=0.0):
    while not stop.is_set():
        reading = slow_read("/logdownload", rate, stop, math.inf, source, retry_for=retry_for)
        counters[f"download {reading.status} {reading.ending}"] += 1
        stop.wait(0.1)


def from_addresses(target, clients, addresses):
    """An attack of clients threads running target, spread over the first addresses attackers."""

    def attack(stop, counters):
        return [threading.Thread(target=target, args=(stop, counters, ATTACKERS[i % addresses]))
                for i in range(clients)]

    return attack


def load_attack(stop, counters):
    return ([threading.Thread(target=slowloris, args=(stop, counters)) for _ in range(8)] +
            [threading.Thread(target=idle_connections, args=(stop, counters))] +
            [threading.Thread(target=software_loads, args=(stop, counters)) for _ in range(8)])


def no_attack(stop, counters):
    return []


# (name in --worker-rows, label, target, clients): each from one address and from eight, the count after the name.
WORKER_ATTACKS = (
    ("bodies", "70 slow POST bodies", slow_bodies, 70),
    ("downloads", "40 /logdownload at 48 KiB/s", slow_downloads, 40),
    ("software", "40 Software page loops", software_loads, 40),
)
WORKER_ROWS = tuple(f"{name}{addresses}" for name, *_ in WORKER_ATTACKS for addresses in (1, len(ATTACKERS)))


def version_listings(stop, counters, source):
    while not stop.is_set():
        status, _ = request("GET", "/getsoftwareversions", timeout=60, source=source)
        counters[f"listing {status}"] += 1
        stop.wait(0.1)


def answer_status(client):
    """The status of an answer waiting on client: "none" before it, "closed" for an end without one."""
    if not select.select([client], [], [], 0)[0]:
        return "none"
    try:
        answer = client.recv(64)
    except OSError:
        return "closed"
    return answer.split()[1].decode() if answer.startswith(b"HTTP/1.1 ") else "closed"


def held_requests(count, path="/status", close_at_once=False):
    """An attack of count GET path, each on a connection of its own, sent a second after the attack
    began, once its slow requests hold their workers. Kept open unread, the answered ones are sent
    anew every half second; closed at once, all of them are."""

    def attack(stop, counters, source):
        held = []
        stop.wait(1.0)
        try:
            while not stop.is_set():
                for client in held:
                    status = answer_status(client)
                    if status != "none":
                        counters[f"held {path} {status}"] += 1
                        client.close()
                held = [client for client in held if client.fileno() != -1]
                for _ in range(count - len(held)):
                    try:
                        client = open_connection(source)
                    except OSError:
                        counters["connect failed"] += 1
                        break
                    try:
                        client.sendall(head(f"GET {path} HTTP/1.1"))
                    except OSError:
                        counters["send failed"] += 1
                        client.close()
                        continue
                    if close_at_once:
                        client.close()
                        counters[f"{path} sent and closed"] += 1
                    else:
                        held.append(client)
                stop.wait(0.5)
        finally:
            for client in held:
                client.close()

    return attack


def operator_tries(paths):
    """The operator trying each of paths in turn every 5 s: how each was answered, 0 for not
    within 30 s. Only the head is read: the answer's status is the figure."""

    def attack(stop, counters, source):
        while paths and not stop.is_set():
            for path in paths:
                status, _ = request("GET", path, timeout=30.0, read=False, source=source)
                counters[f"B {path} {status}"] += 1
            stop.wait(5.0)

    return attack


def outsider_attack(outsider, operator_paths=()):
    """An attack of the (target, clients) pairs of outsider from one address while the operator, from
    another, tries operator_paths."""

    def attack(stop, counters):
        threads = [threading.Thread(target=target, args=(stop, counters, OUTSIDER))
                   for target, clients in outsider for _ in range(clients)]
        return threads + [threading.Thread(target=operator_tries(operator_paths), args=(stop, counters, OPERATOR))]

    return attack


OUTSIDER_ATTACKS = (
    ("1: 8 /logdownload 48 KiB/s, 70 /status held",
     outsider_attack(((slow_downloads, 8), (held_requests(70), 1)), ("/getsoftwareversions",))),
    ("2: 8 /logdownload 48 KiB/s, 70 /status closed",
     outsider_attack(((slow_downloads, 8), (held_requests(70, close_at_once=True), 1)), ("/getsoftwareversions",))),
    ("3: 8 /getsoftwareversions, 64 /status held",
     outsider_attack(((version_listings, 8), (held_requests(64), 1)), ("/getsoftwareversions",))),
    ("4: 8 /logdownload 48 KiB/s", outsider_attack(((slow_downloads, 8),), STREAMED_AND_SLOW)),
    ("4: 8 Software page loops", outsider_attack(((software_loads, 8),), STREAMED_AND_SLOW)),
)


def received_now(sock, size):
    """What a non-blocking socket has: None when nothing yet, b"" at its end or a failure."""
    try:
        return sock.recv(size)
    except BlockingIOError:
        return None
    except OSError:
        return b""


def pipelined_round(source, path, connections, requests, timeout=30.0):
    """The statuses of the answers to connections opened from source at once, each sending requests
    GET path pipelined in one write and reading every answer; 0 counts the requests left without
    one (the box closed, or timeout passed)."""
    batch = head(f"GET {path} HTTP/1.1") * requests
    statuses = collections.Counter()
    received = {}
    with selectors.DefaultSelector() as selector:
        try:
            for _ in range(connections):
                try:
                    client = open_connection(source)
                except OSError:
                    statuses["connect failed"] += 1
                    continue
                received[client] = bytearray()
                selector.register(client, selectors.EVENT_READ)
            for client in received:
                try:
                    client.sendall(batch)
                except OSError:
                    pass  # read as an end without the answers
                client.setblocking(False)
            end = time.monotonic() + timeout
            while selector.get_map() and time.monotonic() < end:
                for key, _ in selector.select(1.0):
                    data = received_now(key.fileobj, 1 << 16)
                    if data is None:
                        continue
                    received[key.fileobj] += data
                    if not data or received[key.fileobj].count(b"HTTP/1.1 ") >= requests:
                        selector.unregister(key.fileobj)
        finally:
            for client, stream in received.items():
                found = re.findall(rb"HTTP/1\.1 (\d{3}) ", stream)
                statuses.update(int(status) for status in found)
                statuses[0] += requests - len(found)
                client.close()
    return statuses


def pipelined(path, connections=300, requests=100):
    """An attack of rounds of pipelined_round until stopped."""

    def attack(stop, counters, source):
        while not stop.is_set():
            for status, count in pipelined_round(source, path, connections, requests).items():
                counters[f"{path} {status}"] += count
            counters["rounds"] += 1

    return attack


PIPELINED_ATTACKS = tuple(
    (f"5: 300 connections x 100 pipelined GET {path}", outsider_attack(((pipelined(path), 1),)))
    for path in ("/appversion", "/status"))


def burst_round(bursts, path="/status", timeout=30.0):
    """The statuses of the answers to bursts, (source, count) pairs: count connections opened from
    each source, then one GET path sent on each, then every answer read; 0 counts a request left
    without one."""
    request_bytes = head(f"GET {path} HTTP/1.1", "Connection: close")
    clients = []
    for source, count in bursts:
        for _ in range(count):
            try:
                clients.append((source, open_connection(source, timeout=timeout)))
            except OSError:
                clients.append((source, None))
    for _, client in clients:
        if client is not None:
            try:
                client.sendall(request_bytes)
            except OSError:
                pass  # read as an end without an answer
    statuses = {source: collections.Counter() for source, _ in bursts}
    for source, client in clients:
        if client is None:
            statuses[source][0] += 1
            continue
        with client:
            statuses[source][read_answer(client)[0]] += 1
    return statuses


def burst_rounds(bursts, rounds=10, pause=0.1):
    """The statuses of each of rounds of burst_round(bursts), pause apart after the last's answers."""
    results = []
    for number in range(rounds):
        if number:
            time.sleep(pause)
        results.append(burst_round(bursts))
    return results


def percentiles(milliseconds):
    """p50, p99 and max of milliseconds, as text."""
    if not milliseconds:
        return "no answer"
    ordered = sorted(milliseconds)
    p50, p99 = (ordered[math.ceil(share * len(ordered)) - 1] for share in (0.5, 0.99))
    return f"p50 {p50:.2f} ms, p99 {p99:.2f} ms, max {ordered[-1]:.2f} ms ({len(ordered)} probes)"


def kept_alive_probes(stop, results, period=0.02):
    """GET /status every period on one kept-alive connection, until stop: into results, the
    milliseconds from each send to its answer; a failure opens a new connection."""
    connection = http.client.HTTPConnection(*WEB, timeout=5)
    while not stop.is_set():
        started = time.perf_counter()
        try:
            connection.request("GET", "/status")
            response = connection.getresponse()
            response.read()
            if response.will_close:
                connection.close()
            results["kept alive"].append(1000 * (time.perf_counter() - started))
        except (OSError, http.client.HTTPException):
            results["kept alive failed"].append(0)
            connection.close()
        stop.wait(max(0.0, period - (time.perf_counter() - started)))
    connection.close()


def new_connection_probes(stop, results, period=0.02):
    """GET /status every period on a new connection, until stop: into results, the milliseconds
    from the connect to the answer."""
    while not stop.is_set():
        started = time.perf_counter()
        status, _ = request("GET", "/status", timeout=5)
        results["new connection" if status == 200 else "new connection failed"].append(
            1000 * (time.perf_counter() - started))
        stop.wait(max(0.0, period - (time.perf_counter() - started)))


def large_requests(stop, counters, period=1.0):
    """POST /rename of 64 KiB arrays nested 31 deep, refused as not a name, every period."""
    body = nested_arrays()
    while not stop.is_set():
        started = time.monotonic()
        status, _ = request("POST", "/rename", body, timeout=30, headers={"Content-Type": "application/json"})
        counters[f"large request {status}"] += 1
        stop.wait(max(0.0, period - (time.monotonic() - started)))


def sockstat():
    """(TCP memory in pages, orphaned TCP sockets) of this network namespace."""
    with open("/proc/net/sockstat") as stat:
        for line in stat:
            if line.startswith("TCP:"):
                fields = line.split()
                values = dict(zip(fields[1::2], (int(value) for value in fields[2::2])))
                return values["mem"], values["orphan"]
    return 0, 0


def pages_in_mb(pages):
    return pages * os.sysconf("SC_PAGE_SIZE") / MIB


def failure(error):
    return f"failed ({errno.errorcode.get(error.errno, error.errno)})"


def drained(client):
    """(what had come, how the connection stands) of a client that reads no more."""
    # A socket with a timeout waits that long for data before it tries, MSG_DONTWAIT or not.
    client.setblocking(False)
    received = bytearray()
    while True:
        try:
            data = client.recv(1 << 16, socket.MSG_DONTWAIT)
        except BlockingIOError:
            return received, "open"
        except ConnectionResetError:
            return received, "reset"
        except OSError as error:
            return received, failure(error)
        if not data:
            return received, "closed"
        received += data


def read_paced(clients, rate=math.inf, limit=math.inf, seconds=30.0, done=None):
    """Reads what comes on clients, each at rate bytes a second and up to limit bytes, until each has
    had its limit, what done(received) says is all, or ended, or seconds passed: what each received,
    and for those that ended or had all how (closed, reset, failed, all come) and when, in seconds from
    the start."""
    received = {client: bytearray() for client in clients}
    endings = {}
    started = time.monotonic()
    while (elapsed := time.monotonic() - started) < seconds:
        reading = [client for client in clients if client not in endings and len(received[client]) < limit]
        if not reading:
            break
        allowed = min(limit, rate * elapsed)
        for client in reading:
            room = min(allowed - len(received[client]), 1 << 16)
            if room < 1:
                continue
            try:
                data = client.recv(int(room), socket.MSG_DONTWAIT)
            except BlockingIOError:
                continue
            except ConnectionResetError:
                how = "reset"
            except OSError as error:
                how = failure(error)
            else:
                if data:
                    received[client] += data
                    if done is None or not done(received[client]):
                        continue
                    how = "all come"
                else:
                    how = "closed"
            endings[client] = (how, time.monotonic() - started)
        time.sleep(0.01)
    return received, endings


def whole_answers(stream):
    """How many answers, one after another at the start of stream, came whole by their Content-Length."""
    return len(whole_answer_statuses(stream))


def whole_answer_statuses(stream):
    """The status of each answer, one after another at the start of stream, that came whole by its
    Content-Length."""
    statuses, at = [], 0
    while (end := stream.find(b"\r\n\r\n", at)) >= 0:
        length = re.search(rb"\r\ncontent-length: *(\d+)\r", stream[at:end + 2], re.IGNORECASE)
        if not length or end + 4 + int(length[1]) > len(stream):
            break
        statuses.append(stream[at:end].split(b" ", 2)[1].decode())
        at = end + 4 + int(length[1])
    return statuses


class SockstatSampler(threading.Thread):
    """The kernel's TCP memory every 100 ms: the sample of the most, and when it came; and the most orphans
    of any sample."""

    def __init__(self):
        super().__init__(daemon=True)
        self.started = time.monotonic()
        self.peak, self.peak_at = sockstat(), 0.0
        self.most_orphans = self.peak[1]
        self._halt = threading.Event()
        self.start()

    def run(self):
        while not self._halt.wait(0.1):
            current = sockstat()
            if current[0] > self.peak[0]:
                self.peak, self.peak_at = current, time.monotonic() - self.started
            self.most_orphans = max(self.most_orphans, current[1])

    def stop(self):
        self._halt.set()
        self.join()


def readers_that_stop(count, data, sources, read, seconds, receive_buffer=None):
    """count connections over sources, each sending data in one write, reading the first read bytes
    of what comes (at full speed, within 30 s) and then nothing while it keeps its socket: the
    kernel's TCP memory and orphans before, at their peak and seconds after they stopped reading, with
    the connections the box still holds then and their unsent bytes; the status of each connection's
    first answer, the answers that came and how the connections stood."""
    before = sockstat()
    sampler = SockstatSampler()
    clients, failed = [], collections.Counter()
    try:
        connect_and_send(clients, count, data, sources, failed, receive_buffer=receive_buffer)
        received, endings = read_paced(clients, limit=read)
        stopped = time.monotonic() - sampler.started
        time.sleep(seconds)
        after, kept = sockstat(), box_sockets()
        sampler.stop()
        states = collections.Counter()
        for client in clients:
            if client in endings:
                states[endings[client][0]] += 1
                continue
            rest, state = drained(client)
            received[client] += rest
            states[state] += 1
    finally:
        for client in clients:
            client.close()
    first = collections.Counter(stream.split(b" ", 2)[1].decode() if stream.startswith(b"HTTP/1.1 ") else "none"
                                for stream in received.values())

    def shown(sample):
        return f"{pages_in_mb(sample[0]):.1f} MB, {sample[1]} orphans"

    return (f"TCP before {shown(before)}; peak {shown(sampler.peak)} at {sampler.peak_at:.1f} s "
            f"(+{pages_in_mb(sampler.peak[0] - before[0]):.1f} MB; {'stopped reading' if read else 'all sent'} at "
            f"{stopped:.1f} s); {seconds:.0f} s after {shown(after)} (+{pages_in_mb(after[0] - before[0]):.1f} MB), "
            f"port 80's sockets {sockets_shown(kept)}; "
            f"first answers {', '.join(f'{key} x{value}' for key, value in sorted(first.items()))}; "
            f"{sum(stream.count(b'HTTP/1.1 ') for stream in received.values())} answers came, "
            f"{sum(map(len, received.values())) / 1e6:.1f} MB; connections "
            + ", ".join(f"{key} x{value}" for key, value in sorted((states + failed).items())))


def stalled_downloads(clients, count, failures):
    """count /logdownload from the attackers' addresses, two each, that read 64 KiB and then nothing:
    made into clients (for the caller to close), failures counted; what each received."""
    made = len(clients)
    connect_and_send(clients, count, head("GET /logdownload HTTP/1.1"), ATTACKERS[:(count + 1) // 2], failures)
    return read_paced(clients[made:], limit=64 * 1024)[0]


def unread_pipelines(count, read=0, requests=100, path="/settings.js", seconds=30.0):
    """count connections over three of the attackers' addresses, each with a 4 KiB receive buffer
    sending requests GET path in one write, reading read bytes of the answers and then nothing, as
    readers_that_stop."""
    return readers_that_stop(count, head(f"GET {path} HTTP/1.1") * requests, ATTACKERS[:3], read, seconds,
                             receive_buffer=4096)


def pipeline_read_slowly(rate, requests=100, path="/settings.js", seconds=120.0):
    """requests GET path sent in one write on a connection with a 4 KiB receive buffer, whose answers
    are read at rate bytes a second: how many came whole, how and when it ended, and the bytes."""
    with open_connection(receive_buffer=4096) as client:
        client.sendall(head(f"GET {path} HTTP/1.1") * requests)
        received, endings = read_paced([client], rate=rate, seconds=seconds)
    how, at = endings.get(client, ("still reading", seconds))
    return (f"{whole_answers(received[client])} of {requests} answers whole, {how} at {at:.1f} s, "
            f"{len(received[client]) / 1e6:.2f} MB")


def pipeline_read_until_whole(requests=100, path="/status", rate=40 * 1024, seconds=300.0, source=None):
    """requests GET path sent in one write on a connection with a 4 KiB receive buffer, read at rate bytes a
    second until all have come whole, it ends, or seconds passed: (answers whole, of them 200, how it ended,
    when, in seconds from the start)."""
    with open_connection(source, receive_buffer=4096) as client:
        client.sendall(head(f"GET {path} HTTP/1.1") * requests)
        received, endings = read_paced([client], rate=rate, seconds=seconds,
                                       done=lambda stream: whole_answers(stream) == requests)
    statuses = whole_answer_statuses(received[client])
    how, at = endings.get(client, ("still reading", seconds))
    return len(statuses), statuses.count("200"), how, at


def busy_workers(pid):
    """How many of the front end's workers are busy now: its threads (they bear the serving thread's name)
    that do not wait on a futex, the serving thread aside. A worker that waits for a lock counts as idle."""
    busy = -1
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as comm, open(f"/proc/{pid}/task/{task}/wchan") as wchan:
                busy += comm.read().strip() == "frontend" and "futex" not in wchan.read()
        except OSError:
            continue
    return max(busy, 0)


CURL_EXITS = {0: "ended", 18: "cut: partial", 28: "still reading", 56: "cut: receive failure"}


CurlRun = collections.namedtuple("CurlRun", "exit size seconds transfer")


def curl_download(path, rate=None, seconds=120, source=None):
    """path downloaded by curl from source, at rate (its --limit-rate) or at full speed, for at most
    seconds: its exit code, the body bytes, the seconds it took and those from the answer's first byte
    to its last."""
    limit = ["--limit-rate", rate] if rate else []
    interface = ["--interface", source] if source else []
    started = time.monotonic()
    written = "%{size_download} %{time_starttransfer} %{time_total}"
    run = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", written, *limit, *interface, "--max-time",
                          str(seconds), f"http://{WEB[0]}{path}"], capture_output=True, text=True)
    size, first, total = (run.stdout.split() + ["0"] * 3)[:3]
    return CurlRun(run.returncode, int(size), time.monotonic() - started, float(total) - float(first))


def curl_row(label, run, served):
    ending = "whole answer" if run.exit == 0 and run.size == served else CURL_EXITS.get(run.exit, "failed")
    return (f"  {label:62} exit {run.exit}, {ending} at {run.seconds:.1f} s: {run.size / 1e6:.2f} of "
            f"{served / 1e6:.2f} MB")


def reading_row(label, reading, served, width=62, slow="before full speed"):
    short = served - reading.received
    exact = reading.ending != "whole answer" or short == 0
    asked = f"; {reading.refused} x 503 first, answered at {reading.waited:.1f} s" if reading.refused else ""
    read = (f"{reading.received / 1e6:.2f} of {served / 1e6:.2f} MB" if served >= 1e6 else
            f"{reading.received} of {served} bytes")
    return (f"  {label:{width}} {reading.status}, {reading.ending}{'' if exact else f', {short} bytes short'} "
            f"at {reading.seconds:.1f} s{reset_at(reading)}: {read} ({reading.slow / 1e3:.0f} kB {slow}){asked}")


BoxSockets = collections.namedtuple("BoxSockets", "count unsent memory states acked")


def box_sockets(peer=None):
    """The web frontend's connections in this network namespace, or its end of the one of peer, a
    client's (address, port): how many, the bytes their send queues hold, the memory of their sockets
    (skmem r + w + f), how many stand in each state and the bytes their clients acknowledged. Neither the
    listener nor a connection in TIME-WAIT, which holds nothing, counts."""
    to = f" and dst {peer[0]}:{peer[1]}" if peer else ""
    listing = subprocess.run(["ss", "-tmniH", "state", "all", f"( sport = :80{to} )"], capture_output=True,
                             text=True).stdout
    count, unsent, memory, acked, counted, states = 0, 0, 0, 0, False, collections.Counter()
    for line in listing.splitlines():
        if not line[:1].isspace():
            fields = line.split()
            counted = fields[0] not in ("LISTEN", "TIME-WAIT")
            if counted:
                count += 1
                unsent += int(fields[2])
                states[fields[0]] += 1
        elif counted:
            if found := re.search(r"skmem:\(r(\d+),rb\d+,t\d+,tb\d+,f(\d+),w(\d+)", line):
                memory += sum(map(int, found.groups()))
            if found := re.search(r"bytes_acked:(\d+)", line):
                acked += int(found.group(1))
    return BoxSockets(count, unsent, memory, states, acked)


def box_written(peer):
    """The bytes the box has written into its end of peer's connection: those the client acknowledged and those
    its socket still holds."""
    end = box_sockets(peer)
    return end.acked + end.unsent


def kept_alive_raw_size(path):
    """The bytes of path's answer, head and body, on a kept-alive connection."""
    with open_connection(timeout=60.0) as client:
        client.sendall(head(f"GET {path} HTTP/1.1"))
        response = http.client.HTTPResponse(client)
        response.begin()
        response.read()
        # tcpi_bytes_received: the box sends nothing more on it.
        return struct.unpack_from("Q", client.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256), 128)[0]


def sockets_shown(sockets):
    """How many sockets port 80 has, in which states, and their unsent bytes; the kernel keeps some
    of them for a connection the box has closed."""
    states = ", ".join(f"{state} x{number}" for state, number in sorted(sockets.states.items()))
    return f"{sockets.count}{f' ({states})' if states else ''}, {sockets.unsent / MIB:.1f} MiB unsent"


def tcp_pressure_pages():
    """The kernel's TCP memory, in pages, past which it is under pressure: the machine's, not the run's,
    so read before the run's network namespace, which does not show it."""
    with open("/proc/sys/net/ipv4/tcp_mem") as limits:
        return int(limits.read().split()[1])


def cpu_seconds(pid):
    """The processor time a process has used, user and system."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Tails(threading.Thread):
    """count clients over sources, each asking path on a connection of its own with a receive buffer of
    receive_buffer bytes (again once each 503's Retry-After is over, or a second after a failure),
    reading the answer at full speed until about tail bytes of its size are left and from then on a
    segment every period, until halted. The box serves a few downloads at once: the clients get theirs
    in turn, each giving its slot back once the route has written the last chunk into the socket, the
    rest of the answer being left for the box to hold. Each waits for a spread as long again as the
    Retry-After, so that the refused do not all come back at the same instant and leave a freed slot
    unasked until then. No client asks while the kernel's TCP memory is at its pressure threshold:
    the machine's other connections share it; held_back counts the seconds spent so."""

    class Client:
        def __init__(self, source):
            self.source, self.socket, self.state, self.due = source, None, "asking", 0.0
            self.head, self.received = b"", 0

    def __init__(self, count, sources, size, path="/logdownload", tail=5 * MIB // 2, period=50.0, segment=1448,
                 receive_buffer=MIB):
        super().__init__(daemon=True)
        self._request = head(f"GET {path} HTTP/1.1")
        self._size, self._tail, self._period, self._segment, self._buffer = size, tail, period, segment, receive_buffer
        self._clients = [Tails.Client(sources[i % len(sources)]) for i in range(count)]
        self._halt = threading.Event()
        self._selector = selectors.DefaultSelector()
        self._spread = random.Random(count)
        self._pressure = int(os.environ[TCP_PRESSURE])
        self.made, self.refused, self.failures, self.held_back = 0, 0, Counters(), 0.0
        self.start()

    def run(self):
        last = time.monotonic()
        while not self._halt.is_set():
            now = time.monotonic()
            crowded = sockstat()[0] >= self._pressure
            self.held_back += now - last if crowded else 0.0
            last = now
            for client in self._clients:
                if client.due <= now and client.state == "asking" and not crowded:
                    self._ask(client)
                elif client.due <= now and client.state == "tail":
                    self._take(client)
            for key, _ in self._selector.select(0.02):
                self._receive(key.data)

    def _ask(self, client):
        try:
            client.socket = open_connection(client.source, receive_buffer=self._buffer)
            client.socket.sendall(self._request)
        except OSError:
            self._again(client, 1.0, "connect or send failed")
            return
        client.socket.setblocking(False)
        client.state, client.head, client.received = "head", b"", 0
        self._selector.register(client.socket, selectors.EVENT_READ, client)

    def _again(self, client, pause, failure=None):
        if client.socket is not None:
            if client.state in ("head", "body"):
                self._selector.unregister(client.socket)
            client.socket.close()
            client.socket = None
        client.state, client.due = "asking", time.monotonic() + pause
        if failure:
            self.failures[failure] += 1

    def _receive(self, client):
        data = received_now(client.socket, 1 << 18)
        if data is None:
            return
        if not data:
            self._again(client, 1.0, f"cut in its {client.state}")
            return
        if client.state == "head":
            client.head += data
            if (end := client.head.find(b"\r\n\r\n")) < 0:
                return
            status = client.head.split(b" ", 2)[1].decode()
            if status == "503":
                self.refused += 1
                later = re.search(rb"\r\nretry-after: *([0-9.]+)", client.head[:end], re.IGNORECASE)
                pause = retry_after(later and later[1].decode())
                self._again(client, pause + self._spread.uniform(0, pause))
                return
            if status != "200":
                self._again(client, 1.0, f"answered {status}")
                return
            client.state, data, client.head = "body", client.head[end + 4:], b""
        client.received += len(data)
        if client.received >= self._size - self._tail:
            self._selector.unregister(client.socket)
            client.state, client.due = "tail", time.monotonic() + self._period
            self.made += 1

    def _take(self, client):
        client.due += self._period
        try:
            if client.socket.recv(self._segment, socket.MSG_DONTWAIT) == b"":
                client.state = "closed"
        except BlockingIOError:
            pass
        except OSError:
            client.state = "reset"

    def states(self):
        """How many clients stand where: asking, reading the head or the body, in the tail, or their
        tail closed or reset by the box (seen or not yet)."""
        counted = collections.Counter()
        for client in list(self._clients):
            state = client.state
            counted["reset" if state == "tail" and was_reset(client.socket) else state] += 1
        return counted

    def halt(self):
        """Stops asking and reading; the connections stay open."""
        self._halt.set()
        self.join()

    def close(self):
        self.halt()
        for client in self._clients:
            if client.socket is not None:
                client.socket.close()
        self._selector.close()


def reset_at(reading):
    """When the connection of a reading that ended in a reset was reset, if the client had yet to see it."""
    if reading.reset_at is None or reading.seconds - reading.reset_at < 0.5:
        return ""
    return f" (reset at {reading.reset_at:.1f} s)"


def set_loopback_mtu(mtu):
    subprocess.run(["ip", "link", "set", "lo", "mtu", str(mtu)], check=True)


@contextlib.contextmanager
def shaped_link(address, mbits):
    """The box's answers to address, which leave on the loopback for it, go out at mbits Mbit/s within
    the block; the rest of the loopback's traffic is not held."""
    # Without a default class, what no filter takes goes out at once.
    commands = (["qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb"],
                ["class", "add", "dev", "lo", "parent", "1:", "classid", "1:1", "htb", "rate", f"{mbits}mbit"],
                ["filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match", "ip",
                 "dst", f"{address}/32", "flowid", "1:1"])
    try:
        for command in commands:
            subprocess.run(["tc", *command], check=True)
        yield
    finally:
        subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], capture_output=True)


@contextlib.contextmanager
def slow_link(tool, sources, to_box_ms, from_box_ms=0):
    """Within the block, the sources in a network namespace of their own, joined to this one by a link of MTU 1500
    that holds their packets to the box to_box_ms and the box's to them from_box_ms (tool, the fixtures' slowlink, a
    relay between two tun devices): yields the path of the flood's namespace. A program runs in it under nsenter
    --net=path; there the box's 127.0.0.1 is reached over the link, and the sources are bound there only."""
    runs = []
    for address in map(ipaddress.IPv4Address, sources):
        if runs and runs[-1][0] + runs[-1][1] == address:
            runs[-1][1] += 1
        else:
            runs.append([address, 1])
    command = [tool, "--delay-to-box", f"{to_box_ms}ms",
               "--delay-from-box", f"{from_box_ms}ms"]
    for first, count in runs:
        command += ["--flood-addresses", f"{first}/{count}"]
    link = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    try:
        path = link.stdout.readline().strip()
        if not path:
            sys.exit(f"slowlink ended with {link.wait()}")
        yield path
    finally:
        link.terminate()
        link.wait()


def followed(reader, size, period=0.1, counted=5):
    """Until reader ends: port 80's sockets at most and when they first stood at the box's cap, every
    counted periods, and when the box had written the last of the answer into the socket, all that the
    client had yet to read being in the two sockets (the client's reader holds a few KiB more), every
    period."""
    most, capped, written, turn = 0, None, None, 0
    while reader.is_alive():
        now = time.monotonic()
        if turn % counted == 0:
            count = box_sockets().count
            most = max(most, count)
            if capped is None and count >= BOX_CONNECTIONS:
                capped = now
        if written is None and reader.peer is not None:
            left = size - reader.received
            waiting = queued(reader.client)
            if waiting is not None and left - waiting - box_sockets(reader.peer).unsent <= 16 * 1024:
                written = now
        reader.join(period)
        turn += 1
    return most, capped, written


def floods(stop, counters, count, sources, flooder=None):
    """count connections over sources, reopened when the box closes them, until stop: idle, or of flooder (stop,
    counters, count, sources), which gives the threads to join."""
    if flooder is not None:
        return flooder(stop, counters, count, sources)
    threads = [threading.Thread(target=idle_connections,
                                args=(stop, counters, count // len(sources) + (i < count % len(sources)), source))
               for i, source in enumerate(sources)]
    for thread in threads:
        thread.start()
    return threads


def until_capped(seconds=30.0):
    """Until port 80's sockets stand at the box's cap, for at most seconds: when they did, None if not."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if box_sockets().count >= BOX_CONNECTIONS:
            return time.monotonic()
        time.sleep(0.25)
    return None


def kept_or_opened(client, ends, source, timeout, receive_buffer=None):
    """client, kept alive between answers, or a new connection from source where the box has ended it: ends
    counts how it ended."""
    if client is not None and select.select([client], [], [], 0)[0]:
        # Nothing is due on a connection between answers but its end.
        state = drained(client)[1]
        ends["sent unasked" if state == "open" else state] += 1
        client.close()
        client = None
    return client if client is not None else open_connection(source, timeout, receive_buffer)


def idle_closed(counters):
    """How the idle connections of a flood were closed, counted."""
    return ", ".join(f"{key} {value}" for key, value in sorted(counters.items())) or "no idle one closed"


def connection_ends(ends):
    """How a kept-alive connection ended between answers, counted."""
    return ", ".join(f"{key} x{value}" for key, value in sorted(ends.items())) or "never ended"


def kept_alive_polls(polls, period=1.0, source=None, timeout=5.0):
    """GET /status every period, polls times, on one kept-alive connection from source, as a browser
    does: a connection the box has ended is opened anew, and a request whose connection was closed or
    reset before its answer is sent once more on a new one. The polls answered 200 within 1 s of their
    first sending, the slowest answer's seconds, and how many times the connection was reset or closed
    (or failed)."""
    client, answered, slowest, ends = None, 0, 0.0, Counters()
    request_head = head("GET /status HTTP/1.1")
    try:
        for _ in range(polls):
            asked = time.monotonic()
            for _ in range(2):
                try:
                    client = kept_or_opened(client, ends, source, timeout)
                    client.sendall(request_head)
                    response = http.client.HTTPResponse(client)
                    response.begin()
                    response.read()
                except (OSError, http.client.HTTPException) as error:
                    if isinstance(error, ConnectionResetError):
                        how = "reset"
                    elif isinstance(error, http.client.RemoteDisconnected):
                        how = "closed"
                    elif isinstance(error, TimeoutError):
                        how = f"no answer within {timeout:.0f} s"
                    else:
                        how = failure(error) if isinstance(error, OSError) else type(error).__name__
                    ends[how] += 1
                    if client is not None:
                        client.close()
                    client = None
                    if how in ("reset", "closed"):
                        continue
                    break
                seconds = time.monotonic() - asked
                slowest = max(slowest, seconds)
                answered += response.status == 200 and seconds <= 1.0
                if response.will_close:
                    client.close()
                    client = None
                    ends["closed by the answer"] += 1
                break
            time.sleep(max(0.0, asked + period - time.monotonic()))
    finally:
        if client is not None:
            client.close()
    return answered, slowest, ends


def paced_answers(path, size, rate, seconds, source=None, receive_buffer=4096, count=None):
    """GET path on one kept-alive connection from source, asked again after each whole answer, each read at
    rate bytes a second by its Content-Length, for seconds, or count times; a connection the box ended is
    opened anew, as a browser does. The answers that came whole (200, size bytes), how each of the others ended and when, in
    seconds from the first request (when the reset came, where the client saw it only later), and how many
    times the box ended the connection between answers, and how."""
    client, whole, cut, between, started = None, 0, [], Counters(), time.monotonic()
    request_head = head(f"GET {path} HTTP/1.1")
    try:
        while time.monotonic() - started < seconds and (count is None or whole + len(cut) < count):
            reset_seen = None
            try:
                client = kept_or_opened(client, between, source, 30.0, receive_buffer)
                client.sendall(request_head)
                response = http.client.HTTPResponse(client)
                response.begin()
                due, received = time.monotonic(), 0
                while data := response.read(max(1, rate // 4)):
                    received += len(data)
                    due += len(data) / rate
                    time.sleep(max(0.0, due - time.monotonic()))
                    if reset_seen is None and was_reset(client):
                        reset_seen = time.monotonic() - started
                if response.status == 200 and received == size:
                    whole += 1
                else:
                    cut.append((f"{response.status}, {received} of {size} bytes", time.monotonic() - started))
                if response.will_close:
                    client.close()
                    client = None
            except (OSError, http.client.HTTPException) as error:
                at = time.monotonic() - started
                cut.append((ending_of(error) + (f" (reset at {reset_seen:.1f} s)" if reset_seen else ""), at))
                if client is not None:
                    client.close()
                client = None
    finally:
        if client is not None:
            client.close()
    return whole, cut, between


def idle_after_answer(source, watch, ends=None):
    """A kept-alive connection from source left idle after one answer: how it ended within watch seconds of
    the answer, and when; or how it ended before its answer. ends, an EndWatch, watches it."""
    try:
        with open_connection(source) as client:
            if ends is not None:
                ends.watch(client, "idle")
            client.sendall(head("GET /status HTTP/1.1"))
            response = http.client.HTTPResponse(client)
            response.begin()
            response.read()
            return kept_alive_end(client, watch)
    except (OSError, http.client.HTTPException) as error:
        return f"{ending_of(error)} before its answer", 0.0


def answer_once(request_line, fields, size, source):
    """request_line with fields on a new connection from source: "whole" for the whole answer (200, size bytes),
    else how it ended."""
    try:
        with open_connection(source, 30.0) as client:
            client.sendall(head(request_line, *fields))
            response = http.client.HTTPResponse(client)
            response.begin()
            data = response.read()
            return "whole" if response.status == 200 and len(data) == size else f"{response.status}, {len(data)} bytes"
    except (OSError, http.client.HTTPException) as error:
        return ending_of(error)


def held_back_then_read(source, requests, path="/settings.js", receive_buffer=4096, settle=0.2, seconds=30.0):
    """A kept-alive client from source that sends requests GET path in one write through its receive buffer
    and reads nothing until the box holds more than UNSENT_BOUND of its answers unsent and sends no more (for
    settle seconds), then reads at full speed: how much the box held, and how soon after the read its last
    answer came whole. It reads within a second of its first answer, before a box at its cap would take it
    for a client that reads nothing."""
    received = bytearray()
    try:
        with open_connection(source, seconds, receive_buffer=receive_buffer) as client:
            peer = client.getsockname()
            client.sendall(head(f"GET {path} HTTP/1.1") * requests)
            held, since, end = 0, time.monotonic(), time.monotonic() + seconds
            while not (held > UNSENT_BOUND and time.monotonic() - since >= settle):
                if time.monotonic() > end or tcp_state(client) != TCP_ESTABLISHED:
                    return (f"held back: not within {seconds:.0f} s" if time.monotonic() > end else
                            f"{'reset' if was_reset(client) else 'closed'} by the box before it was held back") + (
                            f"; port 80's socket held {held} B unsent, {queued(client) or 0} B came")
                if (unsent := box_sockets(peer).unsent) != held:
                    held, since = unsent, time.monotonic()
                time.sleep(0.05)
            started = time.monotonic()
            while whole_answers(received) < requests:
                data = client.recv(1 << 16)
                if not data:
                    raise ConnectionAbortedError
                received += data
            return (f"held back with {held / 1024:.0f} KiB unsent: its {requests} answers whole "
                    f"{time.monotonic() - started:.3f} s after it read")
    except (OSError, http.client.HTTPException) as error:
        how = "closed by the box" if isinstance(error, ConnectionAbortedError) else ending_of(error)
        return f"held back, then read: {how}, {whole_answers(received)} of {requests} answers whole"


NeverRead = collections.namedtuple("NeverRead", "first most ending sent answered seconds last")


def never_reader(source, requests=1, polls=130, period=1.0, receive_buffer=4096, watch=None):
    """A kept-alive client from source that sends requests GET /settings.js in one write and reads nothing, then
    GET /status every period on it, polls at most, watched until the box ends it, for at most watch seconds
    (polls periods without): port 80's socket of it 0.5 s after the first request, the most it held unsent,
    how and when the box ended it (None: it did not), the /status sent, when the first bytes of its answers
    came (None: none came), how long it was watched and port 80's socket of it at the end; times in seconds
    from the first request."""
    sent, ending, most, answered = 0, None, 0, None
    watch = polls * period if watch is None else watch
    with open_connection(source, receive_buffer=receive_buffer) as client:
        peer, started = client.getsockname(), time.monotonic()
        client.sendall(head("GET /settings.js HTTP/1.1") * requests)
        if select.select([client], [], [], 0.5)[0]:
            answered = time.monotonic() - started
        time.sleep(max(0.0, started + 0.5 - time.monotonic()))
        first = box_sockets(peer)
        looked = 0.0
        while ending is None and time.monotonic() - started < watch:
            due = min(started + (sent + 1) * period if sent < polls else math.inf, started + watch)
            while ending is None and time.monotonic() < due:
                state = tcp_state(client)
                if state != TCP_ESTABLISHED:
                    ending = ("reset" if state == TCP_CLOSE else f"closed (state {state})",
                              time.monotonic() - started)
                if answered is None and queued(client):
                    answered = time.monotonic() - started
                # Its state every 20 ms, for when it ends; the box's socket, slower to ask, every 250 ms.
                if time.monotonic() - looked >= 0.25:
                    most, looked = max(most, box_sockets(peer).unsent), time.monotonic()
                time.sleep(0.02)
            if ending is None and sent < polls:
                try:
                    client.sendall(head("GET /status HTTP/1.1"))
                    sent += 1
                except OSError as error:
                    ending = ("reset" if isinstance(error, ConnectionResetError) else failure(error),
                              time.monotonic() - started)
        last = box_sockets(peer)
    return NeverRead(first, most, ending, sent, answered, time.monotonic() - started, last)


def never_reader_shown(kept):
    """How the box kept a never-reader, from when its answer came."""
    if kept.answered is None:
        return "never-reader: no answer came"
    return (f"never-reader: its answer came {kept.answered:.2f} s after its request; "
            + (f"{kept.ending[0]} {kept.ending[1] - kept.answered:.2f} s after it" if kept.ending else
               f"still open {kept.seconds - kept.answered:.0f} s after it")
            + f", {kept.sent} /status sent")


class EndWatch(threading.Thread):
    """Watches a client's connections every 20 ms for the box's end of each: a FIN or a reset, the bytes of
    the answer then still in the client's kernel receive queue, whether the client's window was shut, and
    the bytes of the answer that had not come (left unsent, or in flight)."""

    End = collections.namedtuple("End", "name how queued window_shut missing")

    def __init__(self):
        super().__init__(daemon=True)
        self._lock, self._watched, self.ends = threading.Lock(), {}, []
        self._halt = threading.Event()
        self.start()

    def watch(self, client, name, missing=lambda queued: 0):
        """client's end is to be told; missing(queued): the bytes of its answer not yet come, with queued of
        them in its kernel."""
        with self._lock:
            self._watched[client] = (name, missing)

    def run(self):
        while not self._halt.wait(0.02):
            with self._lock:
                watched = list(self._watched.items())
            for client, (name, missing) in watched:
                try:
                    info = client.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256)
                except OSError:
                    continue
                if info[0] == TCP_ESTABLISHED:
                    continue
                waiting = queued(client) or 0
                # The window the client offers, where the kernel says it (tcpi_rcv_wnd).
                window = struct.unpack_from("I", info, 232)[0] if len(info) >= 236 else None
                with self._lock:
                    self._watched.pop(client, None)
                    self.ends.append(self.End(name, "reset" if info[0] == TCP_CLOSE else "FIN", waiting,
                                              window == 0 if window is not None else None, missing(waiting)))

    def halt(self):
        self._halt.set()
        self.join()

    def shown(self):
        if not self.ends:
            return "the box ended none"
        parts = []
        for end in self.ends:
            part = f"{end.name}: {end.how}, {end.queued} B queued"
            if end.how == "reset" and end.queued:
                part += ", window " + {True: "shut", False: "open", None: "unknown"}[end.window_shut]
            if end.missing:
                part += f", {end.missing} B of the answer not come"
            parts.append(part)
        return "; ".join(parts)


def raw_paced_pages(path, size, rate, seconds, source, watch, receive_buffer=4096):
    """GET path on one kept-alive connection from source, asked again after each whole answer, read straight
    from the socket rate bytes at a time each second, for seconds; a connection the box ended is opened
    anew, and each is watched: the answers that came whole, and how the others ended."""
    client, whole, cut, started = None, 0, Counters(), time.monotonic()
    request_head = head(f"GET {path} HTTP/1.1")
    while time.monotonic() - started < seconds:
        try:
            if client is None:
                client = open_connection(source, 30.0, receive_buffer)
            progress = {"read": 0, "expected": None}
            watch.watch(client, "page", lambda waiting, progress=progress: max(
                0, (progress["expected"] or 0) - progress["read"] - waiting) if progress["expected"] else 0)
            client.sendall(request_head)
            received, due = b"", time.monotonic()
            while progress["expected"] is None or progress["read"] < progress["expected"]:
                time.sleep(max(0.0, due - time.monotonic()))
                due += 1.0
                data = client.recv(rate)
                if not data:
                    raise ConnectionAbortedError
                received += data
                progress["read"] = len(received)
                end = received.find(b"\r\n\r\n")
                if progress["expected"] is None and end >= 0:
                    length = re.search(rb"Content-Length: *(\d+)", received[:end], re.I)
                    progress["expected"] = end + 4 + (int(length.group(1)) if length else 0)
            whole += progress["read"] == progress["expected"] and len(received) - received.find(b"\r\n\r\n") - 4 == size
        except (OSError, http.client.HTTPException) as error:
            # Ended between answers, before any byte of the next: a browser asks again.
            between = progress["read"] == 0
            cut[("between answers, " if between else "") +
                ("closed by the box" if isinstance(error, ConnectionAbortedError) else ending_of(error))] += 1
            if client is not None:
                client.close()
            client = None
    if client is not None:
        client.close()
    return whole, cut


def raw_body(path):
    """The bytes of path's answer after its head, as they come (chunked or not)."""
    client, response, _, _ = served_head(path, None, ("Connection: close",), None, threading.Event(), 0.0)
    with client:
        size = 0
        while data := response.fp.read1(1 << 20):
            size += len(data)
    return size


def unread_tail(source, raw_size, unsent, slots, receive_buffer=16 * 1024):
    """/logdownload from source with Connection: close, whose body comes in raw_size bytes, read at full
    speed but for its last unsent bytes and then not at all: the client's socket, left open, and the box's
    end of it once its route has written the last chunk, holding those bytes less what the client's socket
    takes, up to a few tens of KiB. The download takes one of slots while its route writes."""
    with slots:
        client, response, _, _ = served_head("/logdownload", source, ("Connection: close",), receive_buffer,
                                             threading.Event(), 60.0)
        try:
            peer, received, end = client.getsockname(), 0, time.monotonic() + 60
            # The chunks as they come: decoding them would hold the reader back. How much of the rest the
            # client's socket takes varies with the window it last announced.
            while (left := raw_size - received - unsent) > 0 and (data := response.fp.read1(min(left, 1 << 16))):
                received += len(data)
            # The box shuts its end for writing once the route has written the last chunk.
            while "FIN-WAIT-1" not in (held := box_sockets(peer)).states and time.monotonic() < end:
                time.sleep(0.2)
        except BaseException:
            client.close()
            raise
    return client, held


def full_download(path):
    """An answer read at full speed: its size and rate from its first byte to its last."""
    with open_connection(timeout=60.0) as client:
        client.sendall(head(f"GET {path} HTTP/1.1", "Connection: close"))
        response = http.client.HTTPResponse(client)
        response.begin()
        started, size = time.monotonic(), 0
        while chunk := response.read(1 << 16):
            size += len(chunk)
        seconds = time.monotonic() - started
    return f"{response.status}, {size / 1e6:.1f} MB at {size / 1e6 / seconds:.0f} MB/s"


def nested_arrays(size=64 * 1024, depth=31):
    """A JSON array of as many arrays nested depth - 1 deep as fit in size bytes."""
    element = b"[" * (depth - 1) + b"0" + b"]" * (depth - 1)
    return b"[" + b",".join([element] * ((size - 1) // (len(element) + 1))) + b"]"


def hold_bodies(count, finish, hold=3.0, size=64 * 1024):
    """count connections, over the attackers' addresses, each sending POST /applysettings with a body
    of size bytes, the last byte kept back unless finish; held so long after the last was sent,
    then closed. How they were answered by then."""
    body = b'["' + b"x" * (size - 4) + b'"]'
    data = head("POST /applysettings HTTP/1.1", "Content-Type: application/json",
                f"Content-Length: {size}") + (body if finish else body[:-1])
    clients = []
    statuses = collections.Counter()
    try:
        connect_and_send(clients, count, data, ATTACKERS, statuses)
        time.sleep(hold)
        statuses.update(answer_status(client) for client in clients)
    finally:
        for client in clients:
            client.close()
    return ", ".join(f"{status} x{number}" for status, number in sorted(statuses.items()))


def many_header_fields(fields=500_000, size=100):
    """The status the box answered after the fields it read, 0 when it answered none."""
    line = b"X-Field: " + b"v" * (size - 11) + b"\r\n"
    client = socket.create_connection(WEB, timeout=30)
    try:
        client.sendall(b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        batch = line * 1000
        for _ in range(fields // 1000):
            client.sendall(batch)
        client.sendall(b"\r\n")
    except OSError:
        pass
    try:
        answer = client.recv(64)
        return int(answer.split()[1]) if answer.startswith(b"HTTP/1.1 ") else 0
    except (OSError, ValueError, IndexError):
        return 0
    finally:
        client.close()


def all_at_once(actions):
    """What each of actions returned, each run on a thread of its own, all at once."""
    results = [None] * len(actions)

    def run(i):
        results[i] = actions[i]()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(actions))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def at_once(count, action):
    return all_at_once([action] * count)


def build_shown(build):
    """A build folder, with the commit of its sources and whether they had changes, where git says."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as cache:
            sources = next(line.split("=", 1)[1].strip() for line in cache
                           if line.startswith("CMAKE_HOME_DIRECTORY:"))
        commit = subprocess.run(["git", "-C", sources, "describe", "--always", "--dirty", "--abbrev=7"],
                                capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, StopIteration, subprocess.CalledProcessError):
        return build
    return f"{build} ({commit})"


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.build_shown = build_shown(self.build)
        # A fixture, not the product: a build of the benchmark's own checkout serves where --build has none.
        self.slowlink = next((tool for tool in (os.path.join(folder, "fixtures", "slowlink")
                                                for folder in (self.build, os.path.join(ROOT, "build", "test-normal")))
                              if os.path.exists(tool)), "slowlink")
        self.run_folder = tempfile.mkdtemp(prefix="kx-frontend-bench-")
        self.processes = []
        self.rows = []
        self.availability_lines = []

    def write_standins(self):
        folder = os.path.join(self.run_folder, "standins")
        os.makedirs(folder, exist_ok=True)
        for name, body in STANDINS.items():
            path = os.path.join(folder, name)
            with open(path, "w") as script:
                script.write("#!/bin/sh\n" + body)
            os.chmod(path, 0o755)
        return folder

    def start_tracker(self):
        log = open(os.path.join(self.run_folder, "simtracker.log"), "w+")
        tracker = subprocess.Popen([os.path.join(self.build, "fixtures", "simtracker"), "--address", "127.0.0.2",
                                    "--track", "slow-pan", "--quiet"], stdout=log, stderr=subprocess.STDOUT)
        self.processes.append(tracker)
        for _ in range(100):
            log.seek(0)
            for line in log:
                if line.startswith("simtracker: environment code "):
                    return line.split()[-1]
            time.sleep(0.1)
        sys.exit("the simulated tracker did not start")

    def settings(self, code, frequency):
        return {"serverSettings": {"ip": "127.0.0.1", "port": self.freed.port, "sendDataOnGenlockSignal": False,
                                   "sendDataFrequency": frequency},
                "trackerSettings": {"environmentCode": code}}

    def start_service(self, code, repository_seconds=None, cores=None, build=None):
        """A new service, at the FreeD rate of the bench, once it sends packets; on cores, else on
        --cores if given; of build, else of --build."""
        with open(os.path.join(self.run_folder, "settings.json"), "w") as settings:
            json.dump(self.settings(code, self.args.rate), settings)
        varlog = os.path.join(self.run_folder, "varlog")
        os.makedirs(varlog, exist_ok=True)
        self.log_file = os.path.join(varlog, "kestrovanix.log")
        env = dict(os.environ, PATH=self.write_standins() + ":" + os.environ["PATH"],
                   KESTROVANIX_NORVO_SETTINGS_DIR=self.run_folder + "/", KESTROVANIX_NORVO_TRACKER_IP="127.0.0.2",
                   KX_BENCH_REPOSITORY_SECONDS=str(repository_seconds or self.args.repository_seconds))
        log = open(os.path.join(self.run_folder, "service.log"), "a")
        subprocess.run(["mount", "--bind", varlog, "/var/log"], check=True)
        cores = cores or self.args.cores
        pinned = ["taskset", "--cpu-list", cores] if cores else []
        service = subprocess.Popen(pinned + ["./kestrovanix-norvo"], cwd=os.path.join(build or self.build, "out"),
                                   env=env, stdout=log, stderr=subprocess.STDOUT)
        self.service = service
        self.processes.insert(0, service)
        self.rss = RssSampler(service.pid)
        self.await_packets()

    def stop_service(self):
        """The seconds the service took to exit after SIGINT."""
        self.processes.remove(self.service)
        started = time.monotonic()
        self.service.send_signal(2)
        self.service.wait(60)
        seconds = time.monotonic() - started
        subprocess.run(["umount", "/var/log"], check=True)
        return seconds

    def await_packets(self, seconds=60):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            before = self.freed.count
            time.sleep(1)
            if self.freed.count - before > self.args.rate / 2:
                return
        sys.exit("no FreeD packets; see " + os.path.join(self.run_folder, "service.log"))

    def availability(self, attack, polls=None, period=0.5, warmup=0.0, source=None):
        """(prober, FreeD packets, seconds, attack counters) of a window with the threads of
        attack(stop, counters) running: the bench's seconds long, or polls probes from source."""
        stop = threading.Event()
        counters = Counters()
        attackers = attack(stop, counters)
        for attacker in attackers:
            attacker.start()
        time.sleep(warmup)
        packets, started = self.freed.count, time.monotonic()
        prober = Prober(stop, period, polls, source)
        if polls is None:
            time.sleep(self.args.seconds)
        else:
            prober.join()
        packets, seconds = self.freed.count - packets, time.monotonic() - started
        stop.set()
        prober.join()
        for attacker in attackers:
            attacker.join()
        return prober, packets, seconds, dict(counters)

    def settle(self, seconds=60):
        """Until /status answers at once again, so that one window does not start in the last one's wake."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            started = time.monotonic()
            if request("GET", "/status", timeout=1.0)[0] == 200 and time.monotonic() - started < 0.2:
                return
            time.sleep(1)

    def fresh_service(self, code, large_log=False, repository_seconds=None, cores=None, build=None):
        """A new service, so that a row does not start from what the last one left."""
        self.stop_service()
        if large_log:
            self.write_large_log()
        elif os.path.exists(self.log_file):
            os.remove(self.log_file)
        self.start_service(code, repository_seconds, cores, build)

    def memory_row(self, name, action):
        time.sleep(2)
        base = self.rss.current
        self.rss.reset()
        outcome = action()
        peak = self.rss.peak()
        time.sleep(10)
        after = self.rss.current
        self.rows.append((name, base, peak, after, outcome))

    def write_large_log(self, megabytes=None):
        line = b"Nov  1 12:00:00 box kestrovanix-norvo-syslog: [info] " + b"x" * 45 + b"\n"
        block = line * 10000
        with open(self.log_file, "wb") as log:
            while log.tell() < (megabytes or self.args.log_megabytes) * 1000 * 1000:
                log.write(block)

    def record(self, code):
        status, _ = request("POST", "/applysettings", json.dumps(self.settings(code, self.args.recording_rate)))
        if status != 200:
            sys.exit(f"the recording rate was not taken: {status}")
        self.await_packets()
        request("GET", "/debug/record/start")
        end = time.monotonic() + 4 * self.args.recording_samples / self.args.recording_rate + 60
        samples = 0
        while samples < self.args.recording_samples and time.monotonic() < end:
            time.sleep(1)
            connection = http.client.HTTPConnection(*WEB, timeout=5)
            connection.request("GET", "/debug/record/state")
            samples = json.loads(connection.getresponse().read())["recordedSamplesCount"]
            connection.close()
        request("GET", "/debug/record/stop")
        return samples

    def run(self):
        self.freed = FreeDCounter()
        code = self.start_tracker()
        self.start_service(code)

        for part, rows in (("availability", lambda code: self.availability_rows()), ("memory", self.memory_rows),
                           ("gate", self.gate_rows), ("workers", self.worker_rows),
                           ("outsider", lambda code: self.operator_rows(code, OUTSIDER_ATTACKS)),
                           ("pipelined", lambda code: self.operator_rows(code, PIPELINED_ATTACKS)),
                           ("keepalive", self.keep_alive_rows), ("retention", self.retention_rows),
                           ("burst", self.burst_rows), ("trim", self.trim_rows),
                           ("orphans", self.orphan_rows), ("slowread", self.slowread_rows),
                           ("slots", self.slots_rows), ("tails", self.tails_rows), ("stop", self.stop_rows),
                           ("shaped", self.shaped_rows), ("fullspeed", self.fullspeed_rows)):
            if part in self.args.part or "all" in self.args.part:
                rows(code)
        self.report()

    def availability_rows(self):
        quiet_prober, quiet_packets, _, _ = self.availability(no_attack)
        prober, packets, _, counters = self.availability(load_attack)
        self.availability_lines = [
            f"availability over {self.args.seconds} s, FreeD at {self.args.rate} Hz",
            f"  without attack: /status {quiet_prober.answered}/{quiet_prober.sent} within 1 s, "
            f"{quiet_packets} FreeD packets",
            f"  with attack:    /status {prober.answered}/{prober.sent} within 1 s "
            f"({100.0 * prober.answered / max(prober.sent, 1):.1f} %), {packets} FreeD packets "
            f"({100.0 * packets / max(quiet_packets, 1):.1f} % of without)",
            "  attack: " + ", ".join(f"{key} {value}" for key, value in sorted(counters.items())),
        ]

    def memory_rows(self, code):

        # Each group of rows on a service of its own.
        self.fresh_service(code, large_log=True)
        megabytes = f"{self.args.log_megabytes} MB log"
        self.memory_row(f"1 x /logcontent, {megabytes}", lambda: [request("GET", "/logcontent", timeout=120)])
        self.memory_row(f"4 x /logcontent, {megabytes}",
                        lambda: at_once(4, lambda: request("GET", "/logcontent", timeout=120)))
        self.memory_row(f"4 x /logdownload, {megabytes}",
                        lambda: at_once(4, lambda: request("GET", "/logdownload", timeout=300)))
        self.fresh_service(code)
        self.memory_row("4 x 500,000 header fields", lambda: at_once(4, many_header_fields))
        self.fresh_service(code)
        samples = self.record(code)
        self.memory_row(f"8 x /debug/record/download, {samples} samples",
                        lambda: at_once(8, lambda: request("GET", "/debug/record/download", timeout=300)))

    def gate_rows(self, code):
        block = b"x" * MIB
        gzipped = gzip_of_zeros(300 * MIB)
        # After the boundary that ends the first part, neither CRLF nor "--": what follows is kept.
        multipart = b'--kx\r\nContent-Disposition: form-data; name="settings"\r\n\r\n{}\r\n--kx'
        ranges = "Range: bytes=" + ",".join(["0-"] * 2700)
        post = "POST /nonexistent HTTP/1.1"
        rows = (
            ("POST /nonexistent, chunked, 400 MiB",
             lambda: [raw_request(head(post, "Transfer-Encoding: chunked"), chunked([block] * 400))]),
            ("POST /applysettings, chunked multipart, 400 MiB",
             lambda: [raw_request(head("POST /applysettings HTTP/1.1", "Transfer-Encoding: chunked",
                                       "Content-Type: multipart/form-data; boundary=kx"),
                                  chunked([multipart] + [block] * 400))]),
            (f"POST /nonexistent, gzip, {len(gzipped) / 1000:.0f} kB of 300 MiB",
             lambda: [raw_request(head(post, "Content-Encoding: gzip", f"Content-Length: {len(gzipped)}"),
                                  [gzipped])]),
            ("POST /nonexistent, bare-LF length, 300 MiB",
             lambda: [raw_request(head(post, "Content-Length: 5\n"), [block] * 300, end_body=True)]),
            ("POST /nonexistent, empty length, 300 MiB",
             lambda: [raw_request(head(post, "Content-Length:"), [block] * 300, end_body=True)]),
            ("16 x GET /settings.js, 2,700 ranges",
             lambda: at_once(16, lambda: raw_request(head("GET /settings.js HTTP/1.1", ranges)))),
            ("32 x POST /applysettings, 1 MiB of [",
             lambda: [raw_request(head("POST /applysettings HTTP/1.1", "Content-Type: application/json",
                                       f"Content-Length: {MIB}"), [b"[" * MIB]) for _ in range(32)]),
        )
        for name, action in rows:
            self.fresh_service(code)
            self.memory_row(name, lambda run=action: answers(run()))
        self.fresh_service(code, large_log=True)
        self.memory_row(f"/logdownload at 32 kB/s, {self.args.log_megabytes} MB log", lambda: self.read_slowly())

    def read_slowly(self, rate=32 * 1000, seconds=None):
        reading = slow_read("/logdownload", rate, threading.Event(), seconds or self.args.slow_read_seconds)
        return f"{reading.status}, {reading.received / 1e6:.1f} MB in {reading.seconds:.0f} s, {reading.ending}"

    def builds(self):
        return [self.build] + ([os.path.abspath(self.args.ab_build)] if self.args.ab_build else [])

    def worker_rows(self, code):
        """The rows on --build, or --runs times on each build in turn."""
        for _, build in itertools.product(range(self.args.runs if self.args.ab_build else 1), self.builds()):
            self.worker_rows_of(code, build)
        if self.args.ab_build:
            self.fresh_service(code)

    def worker_rows_of(self, code, build):
        self.fresh_service(code, large_log=True, build=build)
        polls = self.args.polls
        quiet_prober, quiet_packets, quiet_seconds, _ = self.availability(no_attack, polls, period=1.0)
        quiet_rate = quiet_packets / quiet_seconds
        self.availability_lines += [
            f"workers: /status every 1 s, {polls} polls, FreeD at {self.args.rate} Hz"
            + (f", {build}; load {os.getloadavg()[0]:.1f}" if self.args.ab_build else ""),
            f"  {'without attack':48} /status {quiet_prober.answered:2}/{quiet_prober.sent} within 1 s, "
            f"{quiet_packets} FreeD packets in {quiet_seconds:.1f} s"]
        for key, name, target, clients in WORKER_ATTACKS:
            for addresses in (1, len(ATTACKERS)):
                if f"{key}{addresses}" not in self.args.worker_rows:
                    continue
                self.settle()
                prober, packets, seconds, counters = self.availability(
                    from_addresses(target, clients, addresses), polls, period=1.0, warmup=3.0)
                label = f"{name} from {addresses} address" + ("es" if addresses > 1 else "")
                ended = ", ".join(f"{key} {value}" for key, value in sorted(counters.items()))
                self.availability_lines += [
                    f"  {label:48} /status {prober.answered:2}/{prober.sent} within 1 s, {packets} FreeD packets "
                    f"in {seconds:.1f} s ({100.0 * packets / seconds / quiet_rate:.1f} % of the rate without)",
                    "    attack: " + (ended or "no request ended")]

    def operator_rows(self, code, attacks):
        """The operator's /status polls and the FreeD rate under each attack of one address, against
        a window without attack on the same service; the package list refresh at its 20 s limit."""
        self.fresh_service(code, large_log=True, repository_seconds=20)
        polls = self.args.polls
        quiet_prober, quiet_packets, quiet_seconds, _ = self.availability(no_attack, polls, period=1.0,
                                                                          source=OPERATOR)
        quiet_rate = quiet_packets / quiet_seconds
        cores = ",".join(map(str, sorted(os.sched_getaffinity(self.service.pid))))
        self.availability_lines += [
            f"one address ({OUTSIDER}) against another ({OPERATOR}): B's /status every 1 s, {polls} polls; "
            f"FreeD at {self.args.rate} Hz, service on processors {cores}",
            f"  {'without attack':48} B /status {quiet_prober.answered:2}/{quiet_prober.sent} within 1 s; "
            f"FreeD {quiet_rate:.1f}/s; load {os.getloadavg()[0]:.1f}"]
        for name, attack in attacks:
            self.settle()
            prober, packets, seconds, counters = self.availability(attack, polls, period=1.0, warmup=3.0,
                                                                   source=OPERATOR)
            by_operator = {key[2:]: value for key, value in counters.items() if key.startswith("B ")}
            by_outsider = {key: value for key, value in counters.items() if not key.startswith("B ")}
            self.availability_lines += [
                f"  {name:48} B /status {prober.answered:2}/{prober.sent} within 1 s "
                f"({prober.statuses[503]} x 503, {prober.statuses[0]} x none); FreeD {packets / seconds:.1f}/s "
                f"({100.0 * packets / seconds / quiet_rate:.1f} % of without); load {os.getloadavg()[0]:.1f}",
                "    B: " + (", ".join(f"{key} x{value}" for key, value in sorted(by_operator.items())) or "-"),
                "    A: " + (", ".join(f"{key} x{value}" for key, value in sorted(by_outsider.items())) or "-")]

    def keep_alive_rows(self, code, count=100):
        self.fresh_service(code)
        for path in ("/appversion", "/status"):
            connection = http.client.HTTPConnection(*WEB, timeout=5)
            milliseconds, statuses, closed_after = [], collections.Counter(), []
            for number in range(1, count + 1):
                started = time.perf_counter()
                try:
                    connection.request("GET", path)
                    response = connection.getresponse()
                    response.read()
                except (OSError, http.client.HTTPException):
                    statuses[0] += 1
                    connection.close()
                    continue
                milliseconds.append(1000 * (time.perf_counter() - started))
                statuses[response.status] += 1
                # A closed connection opens anew with the next request: the figures after are not of one.
                if response.will_close:
                    closed_after.append(number)
            connection.close()
            if len(milliseconds) < 2:
                self.availability_lines.append(f"keep-alive, {count} x GET {path}: {statuses[0]} without an answer")
                continue
            later = sorted(milliseconds[1:])
            p50, p99 = (later[math.ceil(share * len(later)) - 1] for share in (0.5, 0.99))
            self.availability_lines.append(
                f"keep-alive, {count} x GET {path} on one connection: 1st {milliseconds[0]:.2f} ms, "
                f"2nd to {count}th p50 {p50:.2f} ms, p99 {p99:.2f} ms, max {later[-1]:.2f} ms; "
                f"{answers([(status, 0) for status in statuses.elements()])}; "
                f"the box closed it after request {', '.join(map(str, closed_after)) or 'none'}")

    def retention_rows(self, code):
        self.fresh_service(code)
        sources, body = itertools.cycle(ATTACKERS), nested_arrays()

        def post():
            return request("POST", "/applysettings", body, timeout=60, source=next(sources),
                           headers={"Content-Type": "application/json"})

        self.memory_row("32 x POST /applysettings, 64 KiB arrays 31 deep", lambda: answers(at_once(32, post)))
        for finish in (False, True):
            self.fresh_service(code)
            self.memory_row(f"500 x 64 KiB body {'sent whole' if finish else 'but its last byte'}, closed",
                            lambda finished=finish: hold_bodies(500, finished))

    def burst_rows(self, code):
        allowed = sorted(os.sched_getaffinity(0))
        if self.args.cores:
            allowed = sorted(processor for part in self.args.cores.split(",")
                             for processor in range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1))
        for cores in (str(allowed[0]), ",".join(map(str, allowed[:2]))):
            self.fresh_service(code, cores=cores)
            self.availability_lines.append(
                f"burst: GET /status at once on new connections, 10 rounds 100 ms apart, service on processors "
                f"{cores}; load {os.getloadavg()[0]:.1f}")
            for count in (8, 16, 24):
                self.settle()
                refused = [round_[OUTSIDER][503] for round_ in burst_rounds([(OUTSIDER, count)])]
                self.availability_lines.append(
                    f"  {count:2} from one address: 503s per round {refused}, {sum(refused)} of {10 * count}")
            self.settle()
            rounds = burst_rounds([(address, 16) for address in ATTACKERS] + [(OPERATOR, 1)])
            refused = [sum(round_[address][503] for address in ATTACKERS) for round_ in rounds]
            newcomer = collections.Counter(status for round_ in rounds for status in round_[OPERATOR].elements())
            self.availability_lines.append(
                f"  16 from each of 8 addresses and 1 from a newcomer: 503s per round {refused}, "
                f"{sum(refused)} of {10 * 16 * len(ATTACKERS)}; newcomer {answers([(s, 0) for s in newcomer.elements()])}")
        self.fresh_service(code, cores=str(allowed[0]))
        rounds = burst_rounds([(OUTSIDER, 16)], pause=0.3)
        refused = [round_[OUTSIDER][503] for round_ in rounds]
        self.availability_lines.append(
            f"  16 from one address, 10 rounds 0.3 s apart, service on processor {allowed[0]}: 503s per round "
            f"{refused}, {sum(refused)} of 160")

    def trim_rows(self, code):
        self.fresh_service(code)
        sources, body = itertools.cycle(ATTACKERS), nested_arrays()
        spread = at_once(32, lambda: request("POST", "/rename", body, timeout=60, source=next(sources),
                                             headers={"Content-Type": "application/json"}))
        cores = ",".join(map(str, sorted(os.sched_getaffinity(self.service.pid))))
        self.availability_lines.append(
            f"trim: GET /status every 20 ms for {self.args.seconds} s, service on processors {cores}, after 32 x "
            f"POST /rename of 64 KiB arrays 31 deep at once ({answers(spread)}); load {os.getloadavg()[0]:.1f}")
        for name, attack in (("without large requests", no_attack),
                             ("a large request every second", lambda stop, counters: [
                                 threading.Thread(target=large_requests, args=(stop, counters))])):
            time.sleep(2)
            stop, counters, results = threading.Event(), Counters(), collections.defaultdict(list)
            threads = attack(stop, counters) + [threading.Thread(target=probe, args=(stop, results))
                                                for probe in (kept_alive_probes, new_connection_probes)]
            for thread in threads:
                thread.start()
            time.sleep(self.args.seconds)
            stop.set()
            for thread in threads:
                thread.join()
            failed = {key: len(value) for key, value in results.items() if key.endswith("failed")}
            self.availability_lines += [
                f"  {name} ({', '.join(f'{key} {value}' for key, value in sorted({**counters, **failed}.items())) or '-'})",
                f"    kept alive:     {percentiles(results['kept alive'])}",
                f"    new connection: {percentiles(results['new connection'])}"]

    def orphan_rows(self, code):
        self.fresh_service(code, large_log=True)
        self.memory_row(f"/logdownload at full speed, {self.args.log_megabytes} MB log",
                        lambda: full_download("/logdownload"))
        for count in (300, 600):
            self.fresh_service(code)
            self.memory_row(f"{count} x 100 pipelined GET /settings.js unread",
                            lambda connections=count: unread_pipelines(connections))
        # Its tail comes well after the head's deadline.
        self.fresh_service(code)
        self.write_large_log(megabytes=1)
        self.memory_row("/logdownload at 48 KiB/s, 1 MB log", lambda: self.read_slowly(48 * 1024, 120))
        # Clients that read a part and then stop: the box serves 8 downloads at once, 2 per address.
        self.fresh_service(code)
        self.write_large_log(megabytes=32)
        download = head("GET /logdownload HTTP/1.1")
        self.memory_row(f"100 x /logdownload from {len(ATTACKERS)} addresses, 256 KiB read",
                        lambda: readers_that_stop(100, download, ATTACKERS, 256 * 1024, 75))
        self.fresh_service(code)
        self.memory_row("100 x 100 pipelined GET /settings.js, 64 KiB read",
                        lambda: unread_pipelines(100, read=64 * 1024))

    def slowread_rows(self, code):
        self.slow_read_rows(code, 1500, SLOW_READS)
        served = self.fresh_slow_read_log(code)
        self.availability_lines.append(
            curl_row("curl --limit-rate 10k --max-time 60", curl_download("/logdownload", "10k", 60), served))
        self.fresh_service(code)
        self.availability_lines.append(
            f"  {'100 x GET /settings.js pipelined, 16 KiB/s, 4 KiB buffer':62} {pipeline_read_slowly(16 * 1024)}")
        self.long_read_rows(code)
        self.slow_read_rows(code, 65536, SLOW_READS_LARGE_MTU)

    def long_read_rows(self, code, seconds=300):
        """curl's rate-limited readers and a paused one, at once on one service, each from an address of
        its own: each address holds two of the box's slow routes."""
        set_loopback_mtu(1500)
        served = self.fresh_slow_read_log(code, LONG_READ_LOG_MB)
        load = os.getloadavg()[0]
        rates = ("1k", "10k", "50k")
        readers = [lambda rate=rate, source=source: curl_row(
                       f"curl --limit-rate {rate} --max-time {seconds}, from {source}",
                       curl_download("/logdownload", rate, seconds, source), served)
                   for rate, source in zip(rates, ATTACKERS)]
        readers.append(lambda source=ATTACKERS[len(rates)]: reading_row(
            f"48 KiB/s 5 s, paused {seconds} s, then full speed, from {source}",
            slow_read("/logdownload", 48 * 1024, threading.Event(), 5 + seconds, source, pause=(5, seconds),
                      full_speed_after=True), served))
        rows = all_at_once(readers)
        megabytes = os.path.getsize(self.log_file) / 1e6
        self.availability_lines.append(
            f"slowread: at once, /logdownload of a {megabytes:.1f} MB log, loopback MTU 1500; load {load:.1f}")
        self.availability_lines += rows

    def slow_read_rows(self, code, mtu, rows):
        set_loopback_mtu(mtu)
        header, load = len(self.availability_lines), os.getloadavg()[0]
        for label, options in rows:
            served = self.fresh_slow_read_log(code)
            reading = slow_read("/logdownload", stop=threading.Event(), **options)
            self.availability_lines.append(reading_row(label, reading, served))
        megabytes = os.path.getsize(self.log_file) / 1e6
        self.availability_lines.insert(
            header, f"slowread: /logdownload of a {megabytes:.1f} MB log, loopback MTU {mtu}; load {load:.1f}")

    def slots_rows(self, code, stalled=8, seconds=150.0):
        """Stalled downloads in every slow slot, and a newcomer that asks again after each 503."""
        set_loopback_mtu(1500)
        served = self.fresh_slow_read_log(code, TAILS_LOG_MB)
        load, clients = os.getloadavg()[0], []
        try:
            stalled_downloads(clients, stalled, Counters())
            time.sleep(5)
            reading = slow_read("/logdownload", MIB, threading.Event(), 0, ATTACKERS[stalled // 2],
                                full_speed_after=True, retry_for=seconds)
            stalled_ended = collections.Counter(drained(client)[1] for client in clients)
        finally:
            for client in clients:
                client.close()
        self.availability_lines += [
            f"slots: {stalled} /logdownload of a {TAILS_LOG_MB} MB log from {stalled // 2} addresses, read 64 KiB then "
            f"not at all; 5 s later a fifth address asks, again after each Retry-After; load {load:.1f}",
            reading_row("the fifth, at full speed", reading, served),
            f"  the {stalled} stalled ones at its end: "
            + ", ".join(f"{state} x{count}" for state, count in sorted(stalled_ended.items()))]

    def tails_rows(self, code, seconds=150.0, period=2.0):
        """Rounds of download tails held by the box, from many addresses and from one, while another
        address polls /status and reads a download slowly."""
        set_loopback_mtu(1500)
        count = self.args.tail_connections
        self.availability_lines.append(
            f"tails: {count} /logdownload of a {TAILS_LOG_MB} MB log, each read at full speed (1 MiB receive "
            f"buffer) to its last 2.5 MiB, then 1448 bytes every 50 s; port 80's sockets every {period:.0f} s for "
            f"{seconds:.0f} s; {OPERATOR}: /status every {period:.0f} s, /logdownload 10 KiB/s 120 s then full speed")
        for sources in (TAIL_SOURCES, (OUTSIDER,)):
            served = self.fresh_slow_read_log(code, TAILS_LOG_MB)
            # The service tracks all the while: its processor time at rest is the base.
            at_rest = cpu_seconds(self.service.pid)
            time.sleep(10)
            at_rest = (cpu_seconds(self.service.pid) - at_rest) / 10 * seconds
            load, stop, most, held, reading = os.getloadavg()[0], threading.Event(), [0, 0, 0], 0, []
            used, sampler = cpu_seconds(self.service.pid), SockstatSampler()
            tails = Tails(count, sources, served)
            try:
                prober = Prober(stop, period, round(seconds / period), OPERATOR)
                # Once the tails' first downloads hold the slots.
                time.sleep(period)
                reader = threading.Thread(target=lambda: reading.append(slow_read(
                    "/logdownload", 10 * 1024, threading.Event(), 120, OPERATOR, full_speed_after=True,
                    retry_for=30)))
                reader.start()
                end = time.monotonic() + seconds - period
                while time.monotonic() < end:
                    most = list(map(max, most, box_sockets()[:3]))
                    held = max(held, tails.states()["tail"])
                    time.sleep(period)
                prober.join()
                used = cpu_seconds(self.service.pid) - used
                reader.join()
                states = tails.states()
            finally:
                stop.set()
                tails.close()
                sampler.stop()
            failures = "".join(f", {key} x{value}" for key, value in sorted(tails.failures.items()))
            self.availability_lines += [
                f"  from {len(sources)} address{'es' if len(sources) > 1 else ''}: {tails.made} tails made "
                f"({tails.refused} x 503{failures}; {tails.held_back:.0f} s held back at the kernel's TCP pressure); "
                f"load {load:.1f}",
                f"    at most: port 80's sockets {most[0]}, {most[1] / MIB:.1f} MiB unsent, {most[2] / 1e6:.1f} "
                f"MB of memory; {held} tails open; kernel's TCP {pages_in_mb(sampler.peak[0]):.0f} MB at "
                f"{sampler.peak_at:.0f} s; service CPU {used:.1f} s, {used - at_rest:+.1f} s against its rest",
                f"    clients at the end: " + ", ".join(f"{key} x{value}" for key, value in sorted(states.items())),
                f"    {OPERATOR} /status {prober.answered}/{prober.sent} within 1 s; "
                + reading_row("/logdownload", reading[0], served, width=0).lstrip()]

    def stop_rows(self, code):
        for opened in STOP_OPENED:
            self.stop_row(code, opened)

    def stop_row(self, code, opened, pipelines=300, stalled=8, tails=32):
        """A stop of the service while it holds connections whose clients take nothing, the pipelines
        opened seconds before it: what the kernel keeps of them after."""
        set_loopback_mtu(1500)
        served = self.fresh_slow_read_log(code, TAILS_LOG_MB)
        load, clients, failed = os.getloadavg()[0], [], collections.Counter()
        held = Tails(tails, TAIL_SOURCES[:tails // 2], served, period=math.inf)
        try:
            end = time.monotonic() + 120
            while held.made < tails and time.monotonic() < end:
                time.sleep(0.5)
            held.halt()
            # The tails' routes give their slots back once they have written their last chunk.
            time.sleep(2)
            received = stalled_downloads(clients, stalled, failed)
            connect_and_send(clients, pipelines, head("GET /settings.js HTTP/1.1") * 100, ATTACKERS[:3], failed,
                             receive_buffer=4096)
            time.sleep(opened)
            before, orphans_before = box_sockets(), sockstat()[1]
            seconds = self.stop_service()
            time.sleep(3)
            after, (memory, orphans) = box_sockets(), sockstat()
        finally:
            held.close()
            for client in clients:
                client.close()
        self.start_service(code)
        failed.update(stream.split(b" ", 2)[1].decode() if stream.startswith(b"HTTP/1.1 ") else "none"
                      for stream in received.values())
        self.availability_lines += [
            f"stop: SIGINT with {held.made} of {tails} download tails taken no more ({TAILS_LOG_MB} MB log, "
            f"{held.refused} x 503 on the way), {stalled} /logdownload stalled after 64 KiB (first answers "
            f"{', '.join(f'{key} x{value}' for key, value in sorted(failed.items()))}) and {pipelines} x 100 "
            f"pipelined GET /settings.js unread, sent {opened:.0f} s before it; load {load:.1f}",
            f"  before it: port 80's sockets {sockets_shown(before)}, {orphans_before} orphans; exit after "
            f"{seconds:.1f} s; 3 s after: port 80's sockets {sockets_shown(after)}, {orphans} orphans, "
            f"TCP {pages_in_mb(memory):.1f} MB"]

    def shaped_rows(self, code):
        """Readers over slow links, and tails the box has ended, while others want the box's room."""
        for mbits, megabytes in SHAPED_DOWNLOADS:
            if f"{mbits}mbit" in self.args.shaped_rows:
                set_loopback_mtu(1500)
                self.shaped_download_row(code, mbits, megabytes)
        if "flood" in self.args.shaped_rows:
            self.flooded_tail_rows(code)
        if "stop" in self.args.shaped_rows:
            set_loopback_mtu(1500)
            self.stopped_tails_row(code)
        rows = {"keptalive": self.kept_alive_download_rows,
                "keptalive16mbit": lambda code: self.kept_alive_download_rows(code, mbits=16),
                "settings": self.kept_alive_settings_rows, "status": self.kept_alive_status_row,
                "spread": self.spread_rows, "onewindow": self.one_window_rows, "closing": self.closing_rows,
                "ends": self.ends_rows, "orphans": self.orphan_flood_row, "budget": self.budget_rows,
                "neverreader": self.never_reader_rows, "pipelining": self.pipelining_row,
                "readonce": self.read_once_rows, "acceptflood": self.accept_flood_row,
                "paused": self.paused_rows,
                "budgetreadagain": lambda code: self.budget_rows(code, read_again=BUDGET_READ_AGAIN),
                "readtwice": lambda code: self.read_once_rows(code, kind="read-twice", rates=READ_TWICE_RATES,
                                                              requests=READ_TWICE_REQUESTS)}
        for name, row in rows.items():
            if name in self.args.shaped_rows:
                row(code)

    def shaped_download_row(self, code, mbits, megabytes, stalled=7, asking_from=62.0, askers=ATTACKERS[4:6]):
        """A download at full speed over a slow link while stalled downloads, begun 2 s after it, hold the
        other slow slots and, once those have taken nothing for longer than the box lets a download wait
        for room, other addresses ask for one every 5 s, as refused clients after their Retry-After. The
        reader's download is the oldest: a box that misses its takes ends it first."""
        served = self.fresh_slow_read_log(code, megabytes)
        load, clients, failed, asked, seen = os.getloadavg()[0], [], Counters(), Counters(), {}
        stop, halt, reading = threading.Event(), threading.Event(), []

        def ask(source):
            if not stop.wait(asking_from):
                operator_tries(("/logdownload",))(stop, asked, source)

        threads = [threading.Thread(target=ask, args=(source,)) for source in askers]
        with shaped_link(OPERATOR, mbits):
            try:
                started = time.monotonic()
                threads.append(threading.Thread(target=lambda: reading.append(slow_read(
                    "/logdownload", MIB, halt, 0, OPERATOR, full_speed_after=True, receive_buffer=None,
                    retry_for=30))))
                threads[-1].start()
                time.sleep(2)
                stalled_downloads(clients, stalled, failed)
                for thread in threads[:-1]:
                    thread.start()
                end = started + 3 * served / (mbits * 125_000) + 60
                while threads[-1].is_alive() and time.monotonic() < end:
                    for number, client in enumerate(clients):
                        if number not in seen and tcp_state(client) != TCP_ESTABLISHED:
                            seen[number] = time.monotonic() - started
                    threads[-1].join(1.0)
                halt.set()
                threads[-1].join()
                stalled_ended = [(client.getsockname()[0], drained(client)[1]) for client in clients]
            finally:
                stop.set()
                halt.set()
                for thread in threads:
                    if thread.is_alive():
                        thread.join()
                for client in clients:
                    client.close()
        ended = [f"{address} {state}" + (f" (seen at {seen[number]:.0f} s)" if number in seen else "")
                 for number, (address, state) in enumerate(stalled_ended) if state != "open"]
        still = sum(state == "open" for _, state in stalled_ended)
        self.availability_lines += [
            f"shaped: /logdownload of a {megabytes} MB log at full speed from {OPERATOR} over {mbits} Mbit/s; "
            f"2 s later {stalled} stalled after 64 KiB from {(stalled + 1) // 2} addresses; from "
            f"{asking_from:.0f} s {' and '.join(askers)} ask /logdownload every 5 s; load {load:.1f}",
            reading_row("at full speed", reading[0], served),
            f"  asked: {', '.join(f'{key[2:]} x{value}' for key, value in sorted(asked.items())) or '-'}; the stalled "
            f"ones at its end: {', '.join(ended) or 'none ended'}; open x{still}"
            + "".join(f"; {key} x{value}" for key, value in sorted(failed.items()))]

    def flooded_tail_rows(self, code, tail=5 * MIB // 2, rate=20 * 1024, flood=600):
        """A download's tail, the connection ended by the box, read slowly while another address opens
        idle connections past the box's cap."""
        self.availability_lines.append(
            f"shaped: /logdownload of a {TAILS_LOG_MB} MB log with Connection: close from {OPERATOR}, read at full "
            f"speed to its last {tail / MIB:.1f} MiB, then {rate // 1024} KiB/s; once the box has ended it, "
            f"{OUTSIDER} holds {flood} idle connections, reopened when closed")
        for mtu, receive_buffer in FLOODED_TAILS:
            set_loopback_mtu(mtu)
            served = self.fresh_slow_read_log(code, TAILS_LOG_MB)
            load, stop, counters, most = os.getloadavg()[0], threading.Event(), Counters(), 0
            reader = TailRead("/logdownload", served, tail, OPERATOR, chunk=rate // 4, period=0.25,
                              seconds=2 * tail / rate + 60, receive_buffer=receive_buffer)
            flooders = []
            try:
                held = BoxSockets(0, 0, 0, Counters(), 0)
                if reader.in_tail.wait(60):
                    # Shut for writing once its route has written the last chunk.
                    end = time.monotonic() + 30
                    while "FIN-WAIT-1" not in (held := box_sockets(reader.peer)).states and time.monotonic() < end:
                        time.sleep(0.25)
                began = reader.received
                flooders = floods(stop, counters, flood, (OUTSIDER,))
                while reader.is_alive():
                    most = max(most, box_sockets().count)
                    reader.join(2.0)
            finally:
                stop.set()
                reader.join()
                for flooder in flooders:
                    flooder.join()
            self.availability_lines += [
                reading_row(f"MTU {mtu}, {receive_buffer // 1024} KiB receive buffer", reader.reading, served,
                            slow="in its tail"),
                f"    when the flood began: {(served - began) / MIB:.1f} MiB unread, the box's end "
                f"{sockets_shown(held)}; port 80's sockets at most {most}; "
                + idle_closed(counters)
                + f"; load {load:.1f}"]

    def stopped_tails_row(self, code, mbits=4, unread=700_000, chunk=64 * 1024, period=0.3, lead=1.5):
        """A stop of the service while two clients read the tails of closing downloads: one at full speed
        over a slow link, one at its own pace."""
        served = self.fresh_slow_read_log(code)
        load = os.getloadavg()[0]
        with shaped_link(OPERATOR, mbits):
            linked = TailRead("/logdownload", served, unread, OPERATOR, seconds=120)
            # The paced one starts lead seconds before the stop, so that it is in its tail by then.
            end = time.monotonic() + 120
            while (linked.is_alive() and served - linked.received > unread + lead * mbits * 125_000
                   and time.monotonic() < end):
                time.sleep(0.05)
            paced = TailRead("/logdownload", served, unread + lead * chunk / period, OUTSIDER, chunk, period,
                             seconds=120, receive_buffer=64 * 1024)
            linked.in_tail.wait(60)
            readers = {f"at full speed over {mbits} Mbit/s": linked,
                       f"{chunk // 1024} KiB every {period * 1000:.0f} ms": paced}
            before = {label: (served - reader.received, box_sockets(reader.peer) if reader.peer else None)
                      for label, reader in readers.items()}
            seconds = self.stop_service()
            linked.join()
            paced.join()
        self.start_service(code)
        self.availability_lines.append(
            f"shaped: SIGINT while two clients read the tails of /logdownload with Connection: close "
            f"({served / 1e6:.1f} MB); exit after {seconds:.1f} s; load {load:.1f}")
        for label, reader in readers.items():
            left, held = before[label]
            self.availability_lines += [
                reading_row(f"{label}, {left / 1e6:.2f} MB unread at the stop", reader.reading, served,
                            slow="in its tail"),
                f"    the box's end at the stop: {sockets_shown(held) if held else 'none'}"]

    def kept_alive_download_rows(self, code, mbits=None, tail=3_000_000, rate=40 * 1024, flood=600,
                                 receive_buffer=256 * 1024):
        """A kept-alive download while another address holds idle connections past the box's cap: its tail
        read slowly, the flood begun with it, or read at full speed over a slow link, the flood on
        throughout. Either way the box's worker hands the connection back while the flood is on: the
        slow reader's receive buffer keeps the two sockets from taking the whole tail at once, which
        they would on the loopback, so the box has megabytes left to write when the flood stands."""
        set_loopback_mtu(1500)
        header = len(self.availability_lines)
        for run in range(1, self.args.keptalive_runs + 1):
            served = self.fresh_slow_read_log(code, KEPT_ALIVE_LOG_MB)
            load, stop, counters = os.getloadavg()[0], threading.Event(), Counters()
            flooders, reader, capped, tail_at = [], None, None, None
            with shaped_link(OPERATOR, mbits) if mbits else contextlib.nullcontext():
                try:
                    if mbits:
                        flooders = floods(stop, counters, flood, (OUTSIDER,))
                        capped = until_capped()
                        reader = TailRead("/logdownload", served, served, OPERATOR,
                                          seconds=3 * served / (mbits * 125_000) + 60, keep_alive=True)
                    else:
                        reader = TailRead("/logdownload", served, tail, OPERATOR, chunk=rate // 4, period=0.25,
                                          seconds=2 * tail / rate + 60, receive_buffer=receive_buffer,
                                          keep_alive=True)
                        if reader.in_tail.wait(60):
                            tail_at = time.monotonic()
                        flooders = floods(stop, counters, flood, (OUTSIDER,))
                    most, flood_capped, written = followed(reader, served)
                    capped = capped or flood_capped
                finally:
                    stop.set()
                    if reader is not None:
                        reader.join()
                    for flooder in flooders:
                        flooder.join()

            def at(moment):
                if moment is None or reader.answered is None:
                    return "-"
                return f"{moment - reader.answered:.1f} s" if moment >= reader.answered else "before the head"

            self.availability_lines += [
                reading_row(f"run {run}", reader.reading, served, slow="in its tail" if not mbits else
                            f"over {mbits} Mbit/s"),
                f"    then {kept_alive_shown(reader.reading)}; "
                + (f"the tail from {at(tail_at)}, " if not mbits else "")
                + f"the flood at the cap from {at(capped)}, the box's last write at {at(written)}; port 80's "
                f"sockets at most {most}; "
                + idle_closed(counters)
                + f"; load {load:.1f}"]
        megabytes = os.path.getsize(self.log_file) / 1e6
        self.availability_lines.insert(header, (
            f"shaped: kept-alive /logdownload of a {megabytes:.1f} MB log from {OPERATOR}, "
            + (f"at full speed over {mbits} Mbit/s; {OUTSIDER} holds {flood} idle connections throughout"
               if mbits else
               f"{receive_buffer // 1024} KiB receive buffer, read at full speed to its last {tail / 1e6:.1f} MB, "
               f"then {rate // 1024} KiB/s; from then on "
               f"{OUTSIDER} holds {flood} idle connections")
            + f", reopened when closed; times from the answer's head, a service of its own each run"))

    def kept_alive_settings_rows(self, code, flood=600, rate=1024, receive_buffer=4096):
        """A small static file, kept alive, read slowly through a small receive buffer while idle
        connections from one address, then from several, stand past the box's cap."""
        set_loopback_mtu(1500)
        self.availability_lines.append(
            f"shaped: kept-alive GET /settings.js from {OPERATOR}, {receive_buffer // 1024} KiB receive buffer, "
            f"read at {rate // 1024} KiB/s while {flood} idle connections, reopened when closed, stand past the cap")
        for sources in ((OUTSIDER,), ATTACKERS):
            self.fresh_service(code)
            status, served = request("GET", "/settings.js")
            if status != 200:
                sys.exit(f"/settings.js: {status}")
            load, stop, counters = os.getloadavg()[0], threading.Event(), Counters()
            flooders = floods(stop, counters, flood, sources)
            try:
                until_capped()
                reader = TailRead("/settings.js", served, served, OPERATOR, chunk=rate // 4, period=0.25,
                                  seconds=served / rate + 60, receive_buffer=receive_buffer, keep_alive=True)
                most = followed(reader, served)[0]
            finally:
                stop.set()
                for flooder in flooders:
                    flooder.join()
            self.availability_lines += [
                reading_row(f"from {sources[0]}" if len(sources) == 1 else
                            f"from {len(sources)} addresses, {flood // len(sources)} each", reader.reading, served,
                            slow=f"at {rate // 1024} KiB/s"),
                f"    then {kept_alive_shown(reader.reading)}; port 80's sockets at most {most}; "
                + idle_closed(counters)
                + f"; load {load:.1f}"]

    def kept_alive_status_row(self, code, flood=600, polls=60, period=1.0):
        """A browser's status polls on its kept-alive connection while idle connections from one address
        stand past the box's cap."""
        set_loopback_mtu(1500)
        self.fresh_service(code)
        load, stop, counters = os.getloadavg()[0], threading.Event(), Counters()
        flooders = floods(stop, counters, flood, (OUTSIDER,))
        try:
            until_capped()
            answered, slowest, ends = kept_alive_polls(polls, period, OPERATOR)
        finally:
            stop.set()
            for flooder in flooders:
                flooder.join()
        self.availability_lines += [
            f"shaped: a browser's kept-alive GET /status every {period:.0f} s from {OPERATOR} while {OUTSIDER} "
            f"holds {flood} idle connections, reopened when closed; load {load:.1f}",
            f"  /status {answered}/{polls} within 1 s, slowest {slowest * 1000:.0f} ms; the connection "
            + connection_ends(ends)
            + "; " + idle_closed(counters)]

    def spread_rows(self, code, flood=600):
        """A browser's connections while idle ones from many addresses stand past the box's cap."""
        header = len(self.availability_lines)
        for addresses in self.args.spread_addresses:
            for run in range(1, (self.args.spread_runs or SPREAD_RUNS.get(addresses, 1)) + 1):
                self.spread_row(code, addresses, run, flood)
        self.availability_lines.insert(header, (
            f"shaped: spread, MTU 1500: {OPERATOR} holds 6 kept-alive connections: /logdownload of a "
            f"{KEPT_ALIVE_LOG_MB} MB log (256 KiB receive buffer) read at full speed to its last 2 MiB, then 40 KiB/s; "
            f"GET /settings.js (4 KiB receive buffer) read at 1 KiB/s, asked again after each answer; GET /status "
            f"every 1 s; 3 idle after one answer. With the tail, {flood} idle connections, reopened when closed, from "
            f"N addresses of {SPREAD_SOURCES[0]} on; the others once they stand at the cap; times from then"))

    def spread_row(self, code, addresses, run, flood, tail=2 * MIB, rate=40 * 1024, polls=60, idle=3, flooder=None,
                   label="", watched=False, beside=(), pause=None):
        """A browser's download, page, polls and idle connections, kept alive, while the flood (idle, or of
        flooder) stands at the cap: the flood begins with the download's tail, the others once it stands.
        watched: the page is read straight from its socket, and the box's ends of the download's, the page's
        and the idle connections are watched. beside: other clients, each a function run with the browser's
        that says how it fared in a line. A flood whose opens are counted says how many a second it opened
        from the cap on, and one that reads the bytes it read a second. pause, (point, seconds): the download takes
        nothing for seconds in its tail once the box has written the whole answer into its socket ("written"),
        or so many seconds into its tail."""
        set_loopback_mtu(1500)
        served = self.fresh_slow_read_log(code, KEPT_ALIVE_LOG_MB)
        page = request("GET", "/settings.js")[1]
        load, stop, counters, results, most, opened_rate = os.getloadavg()[0], threading.Event(), Counters(), {}, 0, 0
        read_rate = 0
        ends = EndWatch() if watched else None
        if pause is not None and pause[0] == "written":
            raw = kept_alive_raw_size("/logdownload")
            pause = (lambda reader: reader.peer is not None and box_written(reader.peer) >= raw, pause[1])
        reader = TailRead("/logdownload", served, tail, OPERATOR, chunk=rate // 4, period=0.25,
                          seconds=2 * tail / rate + 60 + (pause[1] if pause else 0), receive_buffer=256 * 1024,
                          keep_alive=True, pause=pause)
        flooders, browser = [], []
        try:
            reader.in_tail.wait(60)
            if ends is not None and reader.client is not None:
                ends.watch(reader.client, "download", lambda waiting: max(0, served - reader.received - waiting))
            flooders = floods(stop, counters, flood, SPREAD_SOURCES[:addresses], flooder)
            capped = until_capped()
            pages = (lambda: raw_paced_pages("/settings.js", page, 1024, polls, OPERATOR, ends)) if watched else (
                lambda: paced_answers("/settings.js", page, 1024, polls, OPERATOR))
            browser = [threading.Thread(target=lambda: results.update(polls=kept_alive_polls(polls, 1.0, OPERATOR))),
                       threading.Thread(target=lambda: results.update(pages=pages()))]
            browser += [threading.Thread(target=lambda number=number: results.update(
                {number: idle_after_answer(OPERATOR, 2 * HEAD_DEADLINE, ends)})) for number in range(idle)]
            browser += [threading.Thread(target=lambda number=number, client=client: results.update(
                {("beside", number): client()})) for number, client in enumerate(beside)]
            opened_then, read_then, since = opened(counters), bytes_read(counters), time.monotonic()
            for thread in browser:
                thread.start()
            while reader.is_alive() or any(thread.is_alive() for thread in browser):
                most = max(most, box_sockets().count)
                time.sleep(0.5)
            opened_rate = (opened(counters) - opened_then) / (time.monotonic() - since)
            read_rate = (bytes_read(counters) - read_then) / (time.monotonic() - since)
        finally:
            stop.set()
            reader.join()
            for thread in flooders + browser:
                thread.join()
            if ends is not None:
                ends.halt()
        answered, slowest, poll_ends = results["polls"]
        if watched:
            whole, cut = results["pages"]
            cut_shown = "".join(f"; {how} x{count}" for how, count in sorted(cut.items())) + "; the box's ends: " + (
                ends.shown())
        else:
            whole, cut, between = results["pages"]
            cut_shown = "".join(f"; {how} at {seconds:.1f} s" for how, seconds in cut) + (
                "; between answers the connection " + connection_ends(between))
        idle_ends = [results.get(number, ("failed", 0.0)) for number in range(idle)]
        self.availability_lines += [
            f"  {addresses} addresses{label}, run {run}: "
            + (f"the flood at the cap {capped - reader.answered:.1f} s after the download's head"
               if capped and reader.answered else "the flood never stood at the cap")
            + (f", {opened_rate:,.0f} opened a second from then" if opened_rate else "")
            + (f", reading {read_rate / 1e6:.2f} MB/s" if read_rate else "")
            + f"; port 80's sockets at most {most}; "
            + idle_closed(counters)
            + f"; load {load:.1f}",
            reading_row("  download", reader.reading, served, width=60, slow="in its tail")
            + f"; then {kept_alive_shown(reader.reading)}" + paused_shown(reader.reading, pause),
            f"    /settings.js: {whole} whole" + ("" if watched else f", {len(cut)} cut") + cut_shown,
            f"    /status {answered}/{polls} within 1 s, slowest {slowest * 1000:.0f} ms; the connection "
            + connection_ends(poll_ends),
            "    idle: " + ", ".join(how if how.endswith("before its answer") else
                                 f"{how} {seconds:.1f} s after its answer" for how, seconds in idle_ends)]
        self.availability_lines += [f"    {results.get(('beside', number), 'failed')}" for number in range(len(beside))]

    def one_window_rows(self, code, flood=600):
        """A browser's connections while clients from many addresses each take one window of an answer and
        never read again, reopened when the box ends them, their packets to the box held on the way or not."""
        header = len(self.availability_lines)
        for delay, addresses, rate in itertools.product(self.args.one_window_delays, self.args.one_window_addresses,
                                                        ONE_WINDOW_RATES):
            label = (f", opened at most {rate} a second" if rate else ", opened as fast as taken") + (
                f", {delay} ms one way to the box" if delay else ", on the loopback")
            for run in range(1, self.args.one_window_runs + 1):
                with self.flood_link(SPREAD_SOURCES[:addresses], delay) as network:
                    self.spread_row(code, addresses, run, flood, flooder=process_flood("one-window", rate, network),
                                    label=label)
        self.availability_lines.insert(header, (
            f"shaped: one-window, as spread, on {self.build_shown}: the {flood} connections kept alive, each asking "
            f"GET /settings.js through a 4 KiB receive buffer and never reading, reopened when the box ends them; "
            f"a delay holds their packets to the box over {self.slowlink} (MTU 1500)"))

    def flood_link(self, sources, delay):
        """The sources behind a link that holds their packets to the box delay ms, within the block: the path of
        their network namespace; None for no delay, the loopback's."""
        return slow_link(self.slowlink, sources, delay) if delay else contextlib.nullcontext()

    def read_once_rows(self, code, flood=600, kind="read-once", rates=READ_ONCE_RATES, requests=1):
        """A browser's connections while clients from many addresses each read one window of an answer once (or,
        read-twice, once more after the window reopened), a little after it came, and never again, reopened when
        the box ends them."""
        header = len(self.availability_lines)
        for rate, run in itertools.product(rates, range(1, self.args.read_once_runs + 1)):
            self.spread_row(code, READ_ONCE_ADDRESSES, run, flood,
                            flooder=process_flood(kind, rate, requests=requests),
                            label=f", opened at most {rate} a second")
        asked = "GET /settings.js" if requests == 1 else f"{requests} GET /settings.js in one write"
        read = "once" if kind == "read-once" else "twice, the second time once more came after the window reopened,"
        self.availability_lines.insert(header, (
            f"shaped: {kind}, as spread, on {self.build_shown}: the {flood} connections kept alive, each asking "
            f"{asked} through a 4 KiB receive buffer, reading what it holds {read} 0.3 to 0.5 s after the "
            f"answer began to come, and then never, reopened when the box ends them"))

    def paused_rows(self, code, flood=600, seconds=30.0):
        """The spread row's browser under the one-window flood, its download pausing in its tail: as the box has
        written the last of it, as its tail begins, and a while into it."""
        header = len(self.availability_lines)
        for point, run in itertools.product(PAUSE_POINTS, range(1, self.args.paused_runs + 1)):
            shown = ("as the box wrote its last byte" if point == "written" else
                     f"{point:.0f} s into its tail" if point else "as its tail began")
            self.spread_row(code, PAUSED_FLOOD[0], run, flood, flooder=process_flood("one-window", PAUSED_FLOOD[1]),
                            label=f", paused {shown}", pause=(point, seconds))
        self.availability_lines.insert(header, (
            f"shaped: paused, as spread, on {self.build_shown}: the {flood} connections from {PAUSED_FLOOD[0]} "
            f"addresses kept alive, each asking GET /settings.js through a 4 KiB receive buffer and never reading, "
            f"reopened when the box ends them, at most {PAUSED_FLOOD[1]:,} a second; the download takes nothing for "
            f"{seconds:.0f} s at a point of its tail, then reads on"))

    def accept_flood_row(self, code):
        """A browser's connections, a client held back for the answers it left unread and one that never reads,
        while idle connections come as fast as the box takes them, more waiting in its listen queue than it
        accepts in a sweep period: whether the box still looks at its connections every sweep."""
        addresses, flood = ACCEPT_FLOOD
        self.availability_lines.append(
            f"shaped: accept flood, as spread, on {self.build_shown}: the flood {flood} idle connections, each "
            f"reopened as soon as the box ends it; with the browser, {HELD_BACK_SOURCE} sends 20 GET /settings.js in "
            f"one write (16 KiB receive buffer: at MTU 1500 the box's socket takes more than 64 KiB only from a client "
            f"that took some at full speed) and reads them once the box holds back the rest, and "
            f"{NEVER_READER_SOURCE} sends GET /settings.js (4 KiB receive buffer) and never reads")
        self.spread_row(code, addresses, 1, flood, flooder=process_flood("idle"), label=", an accept flood",
                        beside=(lambda: held_back_then_read(HELD_BACK_SOURCE, 20, receive_buffer=16 * 1024),
                                lambda: never_reader_shown(never_reader(NEVER_READER_SOURCE, polls=0, watch=30.0))))

    def closing_rows(self, code, flood=600, asked=10):
        """Answers that close, over a slow link, while idle connections from many addresses stand past the
        cap: each is untaken in its first round trip."""
        header = len(self.availability_lines)
        for addresses, runs in CLOSING_RUNS.items():
            for run in range(1, runs + 1):
                self.closing_row(code, addresses, run, flood, asked)
        self.availability_lines.insert(header, (
            f"shaped: closing, MTU 1500: {OPERATOR}'s traffic over {CLOSING_MBITS} Mbit/s: {asked} GET /settings.js "
            f"one after another, each on a new connection ({asked // 2} HTTP/1.1 with Connection: close, "
            f"{asked - asked // 2} HTTP/1.0), then {asked} on one kept-alive connection, while {flood} idle "
            f"connections, reopened when closed, come from N addresses of {SPREAD_SOURCES[0]} on"))

    def closing_row(self, code, addresses, run, flood, asked):
        set_loopback_mtu(1500)
        self.fresh_service(code)
        page = request("GET", "/settings.js")[1]
        load, stop, counters, outcomes = os.getloadavg()[0], threading.Event(), Counters(), {}
        flooders = floods(stop, counters, flood, SPREAD_SOURCES[:addresses])
        try:
            capped = until_capped()
            with shaped_link(OPERATOR, CLOSING_MBITS):
                for version in ("HTTP/1.1", "HTTP/1.0"):
                    fields = ("Connection: close",) if version == "HTTP/1.1" else ()
                    outcomes[f"{version}, closing"] = Counters()
                    for _ in range(asked // 2 if version == "HTTP/1.1" else asked - asked // 2):
                        outcomes[f"{version}, closing"][answer_once(f"GET /settings.js {version}", fields, page,
                                                                    OPERATOR)] += 1
                whole, cut, _ = paced_answers("/settings.js", page, 1 << 30, 120.0, OPERATOR, None, asked)
                outcomes["kept alive"] = Counters(collections.Counter(how for how, _ in cut), whole=whole)
        finally:
            stop.set()
            for flooder in flooders:
                flooder.join()
        self.availability_lines.append(
            f"  {addresses} addresses, run {run}"
            + ("" if capped else " (the flood never stood at the cap)") + ": "
            + "; ".join(f"{kind}: " + ", ".join(f"{how} {count}" for how, count in sorted(counted.items()))
                        for kind, counted in outcomes.items())
            + f"; {idle_closed(counters)}; load {load:.1f}")

    def ends_rows(self, code, flood=600):
        """The browser of the spread row, its page read straight from its socket, and how the box ended each
        of its connections."""
        header = len(self.availability_lines)
        for addresses in ENDS_ADDRESSES:
            self.spread_row(code, addresses, 1, flood, watched=True)
        self.availability_lines.insert(header, (
            f"shaped: ends, as spread, the page read straight from its socket 1 KiB a second; for each connection "
            f"of the download, the page and the idle ones that the box ended: FIN or reset, the bytes of its answer "
            f"in the client's kernel receive queue then, for a reset with bytes queued whether the client's window "
            f"was shut, and the bytes of the answer that had not come"))

    def orphan_flood_row(self, code, flood=600, addresses=64, seconds=60.0, after=15.0):
        """The kernel's orphans and TCP memory while one-window clients from many addresses reconnect, and
        after."""
        set_loopback_mtu(1500)
        self.fresh_service(code)
        load, stop, counters = os.getloadavg()[0], threading.Event(), Counters()
        before, sampler = sockstat(), SockstatSampler()
        flooders = floods(stop, counters, flood, SPREAD_SOURCES[:addresses], process_flood("one-window"))
        try:
            stop.wait(seconds)
        finally:
            sampler.stop()
            stop.set()
            for flooder in flooders:
                flooder.join()
        most_memory, most_orphans = sampler.peak[0], sampler.most_orphans
        time.sleep(after)
        memory, orphans = sockstat()
        self.availability_lines += [
            f"shaped: orphans, MTU 1500: {flood} kept-alive connections from {addresses} addresses each asking GET "
            f"/settings.js through a 4 KiB receive buffer and never reading, reopened when ended, for {seconds:.0f} s; "
            f"load {load:.1f}",
            f"  before: {before[1]} orphans, TCP {pages_in_mb(before[0]):.1f} MB; at most {most_orphans} orphans, "
            f"TCP {pages_in_mb(most_memory):.1f} MB; {after:.0f} s after: {orphans} orphans, TCP "
            f"{pages_in_mb(memory):.1f} MB; {idle_closed(counters)}"]

    def budget_rows(self, code, read_again=None):
        """read_again: the seconds after which each attacker's tail, untaken since the box wrote its last, is read
        once more; None: never."""
        for mtu in self.args.budget_mtus:
            header = len(self.availability_lines)
            for (addresses, tails), run in itertools.product(BUDGET_ATTACKS, range(1, self.args.budget_runs + 1)):
                self.budget_row(code, addresses, tails, run, mtu=mtu, read_again=read_again)
            again = (f", those the box wrote its last into {read_again:.0f} s and more before the set-up's end read "
                     f"once more there (what the receive buffer holds), then not at all" if read_again
                     else ", then not at all")
            self.availability_lines.insert(header, (
                f"shaped: budget{'' if read_again is None else ', read again'}, MTU {mtu}, /logdownload of a "
                f"{self.args.budget_log_megabytes} MB log with Connection: close: A addresses x T tails (16 KiB "
                f"receive buffer) each read at full speed until the box's socket holds at most "
                f"{HELD_BUDGET // MIB} MiB / (A + 1) / T of it, and what the address's earlier ones left of "
                f"theirs, asked {SLOW_SLOTS} at once{again}; then "
                f"{OPERATOR} asks two at once (4 MiB receive buffers), read at full speed to their last 10 MiB, then "
                f"20 KiB/s until 20 s after the box's last write into both, then full speed; times from their "
                f"requests"))

    def budget_row(self, code, addresses, tails, run, victim_tail=10 * MIB, rate=20 * 1024, settled=20.0, mtu=65536,
                   read_again=None):
        """Tails the box holds for clients that stopped taking, just under the budget, and two of one client
        that takes slowly."""
        set_loopback_mtu(mtu)
        served = self.fresh_slow_read_log(code, self.args.budget_log_megabytes)
        raw_size, part = raw_body("/logdownload"), HELD_BUDGET // (addresses + 1) // tails
        load, slots, made, failed = os.getloadavg()[0], threading.Semaphore(SLOW_SLOTS), [], Counters()

        def tails_of(source):
            held = 0
            for number in range(1, tails + 1):
                try:
                    # Each takes what the address's earlier ones left of their parts, so that the address ends
                    # short of its part only by what the last client's socket took.
                    made.append(unread_tail(source, raw_size, part * number - held, slots))
                    handed[made[-1][0]] = time.monotonic()
                    held += made[-1][1].unsent
                except (OSError, http.client.HTTPException) as error:
                    failed[ending_of(error)] += 1

        victims, reset, written, most, shares, held, asked = [], {}, {}, 0, Counters(), 0, 0.0
        handed, again = {}, []

        def read_again_once():
            """At the end of the set-up, the tails untaken for read_again s and more read what their buffers
            hold, once, and the box sees them take."""
            for client, at in handed.items():
                if time.monotonic() - at >= read_again:
                    with contextlib.suppress(OSError):
                        again.append(len(client.recv(1 << 20, socket.MSG_DONTWAIT)))
            time.sleep(1.0)
        try:
            attackers = [threading.Thread(target=tails_of, args=(source,), daemon=True)
                         for source in SPREAD_SOURCES[:addresses]]
            asked = time.monotonic()
            for thread in attackers:
                thread.start()
            for thread in attackers:
                thread.join()
            asked = time.monotonic() - asked
            for client, end in made:
                shares[client.getsockname()[0]] += end.unsent
            held = sum(shares.values())
            if read_again is not None:
                read_again_once()
            started = time.monotonic()
            victims = [TailRead("/logdownload", served, victim_tail, OPERATOR, chunk=rate // 4, period=0.25,
                                seconds=600, receive_buffer=4 * MIB) for _ in range(2)]
            hurried = None
            while any(victim.is_alive() for victim in victims):
                now = time.monotonic()
                most = max(most, box_sockets().unsent)
                for number, (client, _) in enumerate(made):
                    if number not in reset and was_reset(client):
                        reset[number] = now - started
                for number, victim in enumerate(victims):
                    if number not in written and victim.peer is not None:
                        end = box_sockets(victim.peer)
                        if "FIN-WAIT-1" in end.states or not end.count:
                            written[number] = now - started
                if hurried is None and (len(written) == len(victims) and now - started - max(written.values())
                                        >= settled or now - started > 300):
                    hurried = now - started
                    for victim in victims:
                        victim.hurry.set()
                time.sleep(0.25)
        finally:
            for victim in victims:
                victim.hurry.set()
                victim.join()
            for client, _ in made:
                client.close()
        self.availability_lines += [
            f"  {addresses} x {tails}, run {run}: {len(made)} tails made in {asked:.0f} s"
            + "".join(f", {key} x{value}" for key, value in sorted(failed.items()))
            + f"; the box held {held / MIB:.1f} MiB of them ({part * tails // 1024} KiB an address at most; "
            f"{min(shares.values(), default=0) // 1024} to {max(shares.values(), default=0) // 1024} KiB by address as "
            f"made); load {load:.1f}"]
        for number, victim in enumerate(victims):
            self.availability_lines.append(
                reading_row(f"  victim {number + 1}", victim.reading, served, width=60, slow="in its tail")
                + f"; the box's last write (or its end) at "
                + (f"{written[number]:.1f} s" if number in written else "-"))
        self.availability_lines.append(
            f"    the box reset {len(reset)} of {len(made)} attacker tails"
            + (f", seen from {min(reset.values()):.1f} to {max(reset.values()):.1f} s" if reset else "")
            + f"; port 80's Send-Q at most {most / MIB:.1f} MiB; full speed from "
            + (f"{hurried:.1f} s" if hurried is not None else "-")
            + ("" if read_again is None else
               f"; {len(again)} read again before the victims, {sum(again) // 1024} KiB"))

    def never_reader_rows(self, code):
        for mtu, requests in NEVER_READERS:
            self.never_reader_row(code, requests, mtu)

    def never_reader_row(self, code, requests, mtu=1500, polls=130, period=1.0, receive_buffer=4096):
        """A kept-alive client that takes nothing of its answers and asks again every period: how long the box
        keeps it."""
        set_loopback_mtu(mtu)
        self.fresh_service(code)
        load = os.getloadavg()[0]
        kept = never_reader(OPERATOR, requests, polls, period, receive_buffer)
        self.availability_lines += [
            f"shaped: never-reader, MTU {mtu}, {receive_buffer // 1024} KiB receive buffer: {requests} x GET "
            f"/settings.js in one write, never read, then GET /status every {period:.0f} s on it ({polls} at most); "
            f"load {load:.1f}",
            f"  the box held {kept.first.unsent} bytes unsent 0.5 s after the first request, at most {kept.most}; "
            + (f"{kept.ending[0]} {kept.ending[1]:.2f} s after the first request" if kept.ending else
               f"still open after {kept.seconds:.0f} s ({sockets_shown(kept.last)})")
            + f", {kept.sent} /status sent"]

    def pipelining_row(self, code, downloads=2, pipelines=6, requests=100, rate=16 * 1024, settle=5.0):
        """A client's pipelined requests while the attackers keep as many of the front end's workers busy as
        the limits let: at each address its share of the slow routes, downloads read slowly, and its other
        workers' worth of connections whose unread answers hold a worker until its write limit."""
        set_loopback_mtu(1500)
        self.fresh_slow_read_log(code, KEPT_ALIVE_LOG_MB)
        load, stop, counters, busy = os.getloadavg()[0], threading.Event(), Counters(), []
        attackers = [threading.Thread(target=slow_downloads, args=(stop, counters, source),
                                      kwargs=dict(rate=rate, retry_for=math.inf))
                     for source in ATTACKERS for _ in range(downloads)]
        for thread in attackers:
            thread.start()
        attackers += floods(stop, counters, pipelines * len(ATTACKERS), ATTACKERS,
                            process_flood("one-window", requests=requests))
        client = []
        try:
            stop.wait(settle)
            reader = threading.Thread(target=lambda: client.append(
                pipeline_read_until_whole(requests, "/status", source=OPERATOR)))
            reader.start()
            while reader.is_alive():
                busy.append(busy_workers(self.service.pid))
                time.sleep(0.2)
            # Before the stop, at which the refused downloads are served.
            ended = Counters(counters)
        finally:
            stop.set()
            for thread in attackers:
                thread.join()
        whole, ok, how, seconds = client[0]
        busy.sort()
        self.availability_lines += [
            f"shaped: pipelining, MTU 1500: {OPERATOR} sends {requests} GET /status in one write (4 KiB receive "
            f"buffer) and reads them at 40 KiB/s, while {len(ATTACKERS)} addresses each keep {downloads} "
            f"/logdownload read at {rate // 1024} KiB/s (asked again after each 503's Retry-After) and {pipelines} "
            f"connections of {requests} GET /settings.js in one write, never read, reopened when ended; "
            f"from {settle:.0f} s in; load {load:.1f}",
            f"  {whole} of {requests} answers whole ({ok} x 200), {how} at {seconds:.1f} s; the front end's workers "
            f"busy, sampled every 0.2 s: median {busy[len(busy) // 2]}, at least {busy[0]}, at most {busy[-1]}; "
            f"meanwhile {idle_closed(ended)}"]

    def fullspeed_rows(self, code):
        """curl's /logdownload at full speed, each run on a service of its own, alternating between the
        builds."""
        builds = self.builds()
        for mtu in (1500, 65536):
            set_loopback_mtu(mtu)
            load, rates = os.getloadavg()[0], collections.defaultdict(list)
            for _, build in itertools.product(range(self.args.runs), builds):
                self.fresh_service(code, large_log=True, build=build)
                run = curl_download("/logdownload")
                rates[build].append(run.size / 1e6 / run.transfer if run.exit == 0 and run.transfer > 0 else 0.0)
            self.availability_lines.append(
                f"fullspeed: curl /logdownload of a {self.args.log_megabytes} MB log, loopback MTU {mtu}, "
                f"{self.args.runs} runs of each build, alternating; load {load:.1f}")
            for build in builds:
                ordered = sorted(rates[build])
                self.availability_lines.append(
                    f"  {build:62} median {statistics.median(ordered):5.0f} MB/s, {ordered[0]:.0f} to "
                    f"{ordered[-1]:.0f} ({', '.join(f'{rate:.0f}' for rate in rates[build])})")
        # The parts after run on --build.
        self.fresh_service(code)

    def fresh_slow_read_log(self, code, megabytes=SLOW_READ_LOG_MB):
        """A new service with a log of megabytes: the size of its /logdownload at full speed."""
        self.fresh_service(code)
        self.write_large_log(megabytes=megabytes)
        status, served = request("GET", "/logdownload", timeout=120)
        if status != 200:
            sys.exit(f"/logdownload at full speed: {status}")
        return served

    def report(self):
        print(f"service: {self.build_shown}, run folder {self.run_folder}")
        print(f"load average: {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f}, {os.cpu_count()} processors")
        for line in self.availability_lines:
            print(line)
        if not self.rows:
            return
        print("resident set, MB: before, peak (+ over before), 10 s after (+ over before); answers")
        for name, base, peak, after, outcome in self.rows:
            print(f"  {name:48} {base / 1024:7.1f} {peak / 1024:8.1f} (+{(peak - base) / 1024:6.1f}) "
                  f"{after / 1024:7.1f} (+{(after - base) / 1024:6.1f}); {outcome}")

    def stop(self):
        for process in self.processes:
            if process.poll() is None:
                process.send_signal(2)
                try:
                    process.wait(20)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        if not self.args.keep_run_folder:
            shutil.rmtree(self.run_folder, ignore_errors=True)


def bring_loopback_up():
    """A new network namespace starts with its loopback interface down."""
    get_flags, set_flags, up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as control:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(control, get_flags, request))[1]
        fcntl.ioctl(control, set_flags, struct.pack("16sH14x", b"lo", flags | up))


PARTS = ("all", "availability", "memory", "gate", "workers", "outsider", "pipelined", "keepalive", "retention",
         "burst", "trim", "orphans", "slowread", "slots", "tails", "stop", "shaped", "fullspeed")
SHAPED_ROWS = tuple(f"{mbits}mbit" for mbits, _ in SHAPED_DOWNLOADS) + (
    "flood", "stop", "keptalive", "keptalive16mbit", "settings", "status", "spread", "onewindow", "closing", "ends",
    "orphans", "budget", "neverreader", "pipelining", "readonce", "acceptflood", "paused", "budgetreadagain",
    "readtwice")


def names_of(allowed, kind):
    """An argument type: a comma-separated set of names out of allowed."""

    def chosen(text):
        names = set(text.split(","))
        if not names <= set(allowed):
            raise argparse.ArgumentTypeError(f"not a {kind}: {', '.join(sorted(names - set(allowed)))}")
        return names

    return chosen


def numbers(kind, low, high=math.inf):
    """An argument type: comma-separated whole numbers of kind, each within low to high."""

    def chosen(text):
        try:
            values = [int(value) for value in text.split(",")]
        except ValueError:
            values = [low - 1]
        if not all(low <= value <= high for value in values):
            raise argparse.ArgumentTypeError(f"not {kind}: {text}")
        return values

    return chosen


# Of the spread row's flood.
address_counts = numbers(f"counts of addresses within 1 to {len(SPREAD_SOURCES)}", 1, len(SPREAD_SOURCES))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "test-normal"),
                        help="build folder holding out/ and fixtures/")
    parser.add_argument("--seconds", type=float, default=30, help="length of each availability window")
    parser.add_argument("--rate", type=float, default=100, help="FreeD packets per second")
    parser.add_argument("--repository-seconds", type=float, default=30, help="how long apt-get update takes")
    parser.add_argument("--log-megabytes", type=int, default=200)
    parser.add_argument("--recording-samples", type=int, default=100000)
    parser.add_argument("--recording-rate", type=float, default=1000,
                        help="FreeD rate while recording, at most the 1000 the settings take")
    parser.add_argument("--slow-read-seconds", type=float, default=60,
                        help="how long the gate's slow reader reads /logdownload at most")
    parser.add_argument("--polls", type=int, default=60, help="/status polls in each window of the workers part")
    parser.add_argument("--part", type=names_of(PARTS, "part"), default={"all"},
                        help="comma-separated, of: " + ", ".join(PARTS))
    parser.add_argument("--shaped-rows", type=names_of(SHAPED_ROWS, "row"), default=set(SHAPED_ROWS),
                        help="the shaped part's rows, comma-separated, of: " + ", ".join(SHAPED_ROWS))
    parser.add_argument("--keptalive-runs", type=int, default=5,
                        help="runs of each of the shaped part's kept-alive downloads, each on a service of its own")
    parser.add_argument("--spread-addresses", type=address_counts, default=list(SPREAD_RUNS),
                        help="the spread row's flood addresses, comma-separated, of 1 to "
                        f"{len(SPREAD_SOURCES)} (default: {','.join(map(str, SPREAD_RUNS))})")
    parser.add_argument("--spread-runs", type=int,
                        help="runs of each of the spread row's address counts (default: "
                        + ", ".join(f"{runs} of {count}" for count, runs in SPREAD_RUNS.items()) + ", else 1)")
    parser.add_argument("--one-window-addresses", type=address_counts, default=list(ONE_WINDOW_ADDRESSES),
                        help="the one-window row's flood addresses, comma-separated (default: "
                        f"{','.join(map(str, ONE_WINDOW_ADDRESSES))})")
    parser.add_argument("--one-window-delays", type=numbers("milliseconds", 0), default=list(ONE_WINDOW_DELAYS),
                        help="milliseconds the one-window flood's packets to the box are held, comma-separated "
                        f"(default: {','.join(map(str, ONE_WINDOW_DELAYS))})")
    parser.add_argument("--one-window-runs", type=int, default=2,
                        help="runs of each of the one-window row's address counts and rates")
    parser.add_argument("--read-once-runs", type=int, default=2, help="runs of each of the read-once row's rates")
    parser.add_argument("--budget-runs", type=int, default=2, help="runs of each of the budget row's attacks")
    parser.add_argument("--budget-log-megabytes", type=int, default=BUDGET_LOG_MB,
                        help="the size of the log the budget rows download")
    parser.add_argument("--budget-mtus", type=numbers("loopback MTUs", 576, 65536), default=list(BUDGET_MTUS),
                        help="the budget rows' loopback MTUs, comma-separated (default: "
                        f"{','.join(map(str, BUDGET_MTUS))})")
    parser.add_argument("--paused-runs", type=int, default=2, help="runs of each of the paused row's pause points")
    parser.add_argument("--cores", help="processors of the service (taskset --cpu-list), the same in every window")
    parser.add_argument("--tail-connections", type=int, default=512, help="clients of each round of the tails part")
    parser.add_argument("--worker-rows", type=names_of(WORKER_ROWS, "row"), default=set(WORKER_ROWS),
                        help="the workers part's rows, comma-separated, of: " + ", ".join(WORKER_ROWS))
    parser.add_argument("--ab-build", help="a second build folder: the fullspeed part's runs, and the workers part, "
                        "alternate with --build's")
    parser.add_argument("--runs", type=int, default=4,
                        help="runs of each build in the fullspeed part, at each MTU, and of the workers part "
                        "with --ab-build")
    parser.add_argument("--keep-run-folder", action="store_true")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("runs as root: it needs namespaces of its own")
    if os.environ.get(SANDBOXED) != "1":
        os.execvpe("unshare", ["unshare", "--net", "--mount", "--propagation", "private", sys.executable,
                               os.path.abspath(__file__)] + sys.argv[1:],
                   dict(os.environ, **{SANDBOXED: "1", TCP_PRESSURE: str(tcp_pressure_pages())}))
    bring_loopback_up()
    # The orphans part holds 600 connections of its own.
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    bench = Bench(args)
    try:
        bench.run()
    finally:
        bench.stop()


if __name__ == "__main__":
    main()
