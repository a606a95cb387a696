#!/usr/bin/env python3
"""Sends the program's heartbeat to a push service and prints the first text frame it answers.

    ws_ping.py HOST PORT [SECONDS]

Opens a WebSocket (the opening handshake by hand: Debian's Python has no WebSocket module), sends
the text frame {"type":"ping"} as the program does, and prints the first text frame that comes
back within SECONDS (5 unless told); exits 1 when none does.
"""
import base64
import os
import socket
import struct
import sys

PING = b'{"type":"ping"}'


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    limit = float(sys.argv[3]) if len(sys.argv) > 3 else 5.0
    sock = socket.create_connection((host, port), timeout=limit)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(
        (f"GET /ws?petId=7 HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise SystemExit("the service closed the connection during the handshake")
        data += chunk
    head, data = data.split(b"\r\n\r\n", 1)
    if b" 101 " not in head.split(b"\r\n", 1)[0]:
        raise SystemExit(f"upgrade refused: {head.splitlines()[0].decode()}")
    mask = os.urandom(4)
    sock.sendall(bytes([0x81, 0x80 | len(PING)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(PING)))

    def take(n):
        nonlocal data
        while len(data) < n:
            chunk = sock.recv(4096)
            if not chunk:
                raise SystemExit("no answer: the service closed the connection")
            data += chunk
        out, data = data[:n], data[n:]
        return out

    try:
        while True:
            first, second = take(2)
            length = second & 0x7F
            if length == 126:
                (length,) = struct.unpack(">H", take(2))
            elif length == 127:
                (length,) = struct.unpack(">Q", take(8))
            payload = take(length)
            if first & 0x0F == 0x1:
                print(payload.decode())
                return
    except socket.timeout:
        raise SystemExit(f"no answer within {limit} s")


if __name__ == "__main__":
    main()
