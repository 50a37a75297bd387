#!/usr/bin/env python3
"""xfer.py: a TCP transfer with an end-to-end checksum, for the tunnel tests.

  xfer.py serve HOST PORT           answer transfers until killed
  xfer.py put HOST PORT BYTES       send BYTES of random data; the server
                                    answers with the SHA-256 of what it got
  xfer.py get HOST PORT BYTES       receive BYTES; the server sends the
                                    SHA-256 of the data first
  xfer.py garbage HOST PORT...      answer every UDP datagram on those ports
                                    with random bytes (a broken server)

The client exits 0 when the checksums match and prints the goodput; it gives
up after TIMEOUT seconds (environment, default 120) without progress.
"""
import hashlib
import os
import socket
import sys
import threading
import time

CHUNK = 64 * 1024
TIMEOUT = float(os.environ.get("TIMEOUT", "120"))


def data_stream(n, seed):
    """n bytes of pseudo-random data that both ends can regenerate."""
    block = hashlib.sha256(seed).digest() * (CHUNK // 32)
    counter = 0
    while n > 0:
        piece = hashlib.sha256(block[:64] + counter.to_bytes(8, "big")).digest()
        chunk = (piece * (CHUNK // 32))[: min(CHUNK, n)]
        counter += 1
        n -= len(chunk)
        yield chunk


def recv_line(conn):
    line = b""
    while not line.endswith(b"\n"):
        b = conn.recv(1)
        if not b:
            raise EOFError("connection closed")
        line += b
    return line.decode().strip()


def handle(conn):
    with conn:
        conn.settimeout(TIMEOUT)
        cmd = recv_line(conn).split()
        if cmd[0] == "PUT":
            h = hashlib.sha256()
            while True:
                b = conn.recv(CHUNK)
                if not b:
                    break
                h.update(b)
            conn.sendall((h.hexdigest() + "\n").encode())
        elif cmd[0] == "GET":
            n, seed = int(cmd[1]), cmd[2].encode()
            h = hashlib.sha256()
            for c in data_stream(n, seed):
                h.update(c)
            conn.sendall((h.hexdigest() + "\n").encode())
            for c in data_stream(n, seed):
                conn.sendall(c)


def serve(host, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(16)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def client(mode, host, port, n):
    s = socket.create_connection((host, port), timeout=TIMEOUT)
    start = time.monotonic()
    h = hashlib.sha256()
    if mode == "put":
        s.sendall(b"PUT\n")
        for c in data_stream(n, os.urandom(8).hex().encode()):
            h.update(c)
            s.sendall(c)
        s.shutdown(socket.SHUT_WR)
        theirs = recv_line(s)
    else:
        s.sendall(f"GET {n} {os.urandom(8).hex()}\n".encode())
        theirs = recv_line(s)
        got = 0
        while got < n:
            b = s.recv(CHUNK)
            if not b:
                break
            h.update(b)
            got += len(b)
    secs = time.monotonic() - start
    ok = h.hexdigest() == theirs
    print(f"{mode} {n} bytes in {secs:.1f} s ({n * 8 / secs / 1e6:.1f} Mbit/s), "
          f"checksum {'matches' if ok else 'DIFFERS'}")
    return 0 if ok else 1


def garbage(host, ports):
    socks = []
    for p in ports:
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind((host, p))
        socks.append(u)
    import selectors
    sel = selectors.DefaultSelector()
    for u in socks:
        sel.register(u, selectors.EVENT_READ)
    while True:
        for key, _ in sel.select():
            data, peer = key.fileobj.recvfrom(2048)
            # Sometimes a plausible length, sometimes a too-short one.
            key.fileobj.sendto(os.urandom(len(data) if data[0] & 1 else 7), peer)


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == "garbage":
        garbage(sys.argv[2], [int(p) for p in sys.argv[3:]])
    else:
        try:
            sys.exit(client(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])))
        except (OSError, EOFError) as e:
            print(f"{sys.argv[1]} failed: {e}")
            sys.exit(1)
