#!/usr/bin/env python3
"""hello_flood.py: junk hellos from many source addresses, for the flood benchmark.

    hello_flood.py SERVER_IP PORTS SOURCES RATE_PER_SOURCE SECONDS [FIRST_SOURCE]

Sends hello-sized datagrams (type 1, a path byte, 160 random bytes) to
SERVER_IP, spread over the comma-separated PORTS, from SOURCES consecutive
IPv4 addresses starting at FIRST_SOURCE (default 172.16.0.1), each at
RATE_PER_SOURCE a second, for SECONDS. The source addresses are written into
the packets (a raw socket), so it needs root, and it is only for the lab's own
namespaces. Prints what it sent. The run ends after SECONDS whatever happens.
"""
import os
import socket
import struct
import sys
import time

TICK_S = 0.005  # sends what is due every 5 ms
PAYLOAD_BYTES = 160
VARIANTS = 64  # different junk bodies, taken in turn


def ip_udp(src, dst, sport, dport, payload):
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    # Total length and checksum are filled in by the kernel for IP_HDRINCL.
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 0, 0, 0x4000, 64, socket.IPPROTO_UDP, 0, src, dst)
    return ip + udp


def main():
    if len(sys.argv) < 6:
        sys.exit(__doc__)
    server = socket.inet_aton(sys.argv[1])
    ports = [int(p) for p in sys.argv[2].split(",")]
    sources = int(sys.argv[3])
    rate = float(sys.argv[4])
    seconds = float(sys.argv[5])
    first = struct.unpack("!I", socket.inet_aton(sys.argv[6] if len(sys.argv) > 6 else "172.16.0.1"))[0]

    bodies = [bytes([1, 1]) + os.urandom(PAYLOAD_BYTES) for _ in range(VARIANTS)]
    packets = []
    for i in range(sources):
        src = struct.pack("!I", first + i)
        packets.append(ip_udp(src, server, 40000 + i % 20000, ports[i % len(ports)], bodies[i % VARIANTS]))

    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
    dest = (sys.argv[1], 0)
    total_rate = sources * rate
    start = time.monotonic()
    end = start + seconds
    sent = errors = 0
    nxt = 0
    while True:
        now = time.monotonic()
        if now >= end:
            break
        due = int((now - start) * total_rate) - sent - errors
        for _ in range(due):
            try:
                s.sendto(packets[nxt], dest)
                sent += 1
            except OSError:
                errors += 1
            nxt = (nxt + 1) % sources
        time.sleep(TICK_S)
    took = time.monotonic() - start
    print(f"sent {sent} junk hellos in {took:.1f} s ({sent / took:.0f}/s) from {sources} sources; "
          f"{errors} send errors")


if __name__ == "__main__":
    main()
