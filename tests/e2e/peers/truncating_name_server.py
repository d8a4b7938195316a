#!/usr/bin/env python3
"""A name server on 127.0.0.1:53 whose UDP answers are all truncated (the TC bit, no
records) and which takes the TCP retry but never answers it: the system resolver then
waits on that TCP read without a time limit. Once the file named by the first argument
exists, it answers again, over UDP and TCP, the questions it held included: the name of
the second argument gets the IPv4 address of the third and no IPv6 address; every other
name does not exist.

It prints "ready", then one line per event: "udp", "tcp" (a connection), "held" (a TCP
question kept waiting) and "answered-tcp"."""

import os
import socket
import struct
import sys
import threading
import time

ANSWER_FLAG, NAME, ADDRESS = sys.argv[1], sys.argv[2].lower().rstrip("."), sys.argv[3]
POLL_SECONDS = 0.05
print_lock = threading.Lock()


def say(line):
    with print_lock:
        print(line, flush=True)


def answering():
    return os.path.exists(ANSWER_FLAG)


def question(query):
    """The name, type and end offset of the one question in the query."""
    labels, i = [], 12
    while query[i] != 0:
        labels.append(query[i + 1 : i + 1 + query[i]].decode("ascii", "replace"))
        i += query[i] + 1
    qtype = struct.unpack(">H", query[i + 1 : i + 3])[0]
    return ".".join(labels).lower(), qtype, i + 5


def reply(query, truncated):
    name, qtype, end = question(query)
    rd = struct.unpack(">H", query[2:4])[0] & 0x0100
    flags = 0x8000 | 0x0080 | rd  # a response, recursion available
    records = b""
    if truncated:
        flags |= 0x0200
    elif name != NAME:
        flags |= 3  # NXDOMAIN
    elif qtype == 1:
        records = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton(ADDRESS)
    count = 1 if records else 0
    return query[:2] + struct.pack(">HHHHH", flags, 1, count, 0, 0) + query[12:end] + records


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def serve_tcp(conn):
    with conn:
        while True:
            length = read_exactly(conn, 2)
            if length is None:
                return
            query = read_exactly(conn, struct.unpack(">H", length)[0])
            if query is None:
                return
            if not answering():
                say("held")
                while not answering():
                    time.sleep(POLL_SECONDS)
            answer = reply(query, False)
            conn.sendall(struct.pack(">H", len(answer)) + answer)
            say("answered-tcp")


def accept_tcp(listener):
    while True:
        conn, _ = listener.accept()
        say("tcp")
        threading.Thread(target=serve_tcp, args=(conn,), daemon=True).start()


def main():
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 53))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind(("127.0.0.1", 53))
    tcp.listen(64)
    threading.Thread(target=accept_tcp, args=(tcp,), daemon=True).start()
    say("ready")
    while True:
        query, peer = udp.recvfrom(4096)
        say("udp")
        udp.sendto(reply(query, not answering()), peer)


main()
