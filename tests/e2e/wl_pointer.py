#!/usr/bin/env python3
"""A pointer for a headless wlroots compositor, which has no input device of its own.

    wl_pointer.py SOCKET WIDTH HEIGHT STEP...

Creates a virtual pointer (zwlr_virtual_pointer_manager_v1) on the compositor's seat and plays
the steps in order: "move:X,Y" (absolute, in an output of WIDTH x HEIGHT), "press", "release"
(the left button; "press:right" and "release:right" the right one), "wait:SECONDS". It speaks
the Wayland wire protocol itself: the few requests it needs do not warrant a binding (Debian's
Python has none).
"""
import socket
import struct
import sys
import time

BTN_LEFT = 0x110
BTN_RIGHT = 0x111


class Connection:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buffer = b""
        self.next_id = 2

    def new_id(self):
        self.next_id += 1
        return self.next_id - 1

    def send(self, obj, opcode, payload=b""):
        self.sock.sendall(struct.pack("<II", obj, ((8 + len(payload)) << 16) | opcode) + payload)

    def events(self):
        """Yields (object, opcode, payload) for each event that has arrived in full."""
        while True:
            while len(self.buffer) >= 8:
                obj, word = struct.unpack_from("<II", self.buffer)
                size = word >> 16
                if len(self.buffer) < size:
                    break
                payload = self.buffer[8:size]
                self.buffer = self.buffer[size:]
                yield obj, word & 0xFFFF, payload
            chunk = self.sock.recv(65536)
            if not chunk:
                raise SystemExit("the compositor closed the connection")
            self.buffer += chunk

    def roundtrip(self, on_event=lambda obj, opcode, payload: None):
        callback = self.new_id()
        self.send(1, 0, struct.pack("<I", callback))  # wl_display.sync
        for obj, opcode, payload in self.events():
            if obj == 1 and opcode == 0:  # wl_display.error
                object_id, code = struct.unpack_from("<II", payload)
                raise SystemExit(f"protocol error on object {object_id}, code {code}: {text(payload[8:])[0]}")
            if obj == callback:
                return
            on_event(obj, opcode, payload)


def text(payload):
    """A wire string at the start of payload, and the rest of the payload."""
    (length,) = struct.unpack_from("<I", payload)
    padded = (length + 3) & ~3
    return payload[4 : 4 + length - 1].decode(), payload[4 + padded :]


def wire_string(value):
    raw = value.encode() + b"\0"
    return struct.pack("<I", len(raw)) + raw + b"\0" * ((4 - len(raw) % 4) % 4)


def main():
    path, width, height, *steps = sys.argv[1:]
    width, height = int(width), int(height)
    wl = Connection(path)
    registry = wl.new_id()
    wl.send(1, 1, struct.pack("<I", registry))  # wl_display.get_registry
    globals_ = {}

    def on_global(obj, opcode, payload):
        if obj == registry and opcode == 0:
            (name,) = struct.unpack_from("<I", payload)
            interface, rest = text(payload[4:])
            globals_[interface] = (name, struct.unpack_from("<I", rest)[0])

    wl.roundtrip(on_global)
    for needed in ("wl_seat", "zwlr_virtual_pointer_manager_v1"):
        if needed not in globals_:
            raise SystemExit(f"the compositor offers no {needed}")

    def bind(interface, version):
        new = wl.new_id()
        name, _ = globals_[interface]
        wl.send(registry, 0, struct.pack("<I", name) + wire_string(interface) + struct.pack("<II", version, new))
        return new

    seat = bind("wl_seat", 1)
    manager = bind("zwlr_virtual_pointer_manager_v1", 1)
    pointer = wl.new_id()
    wl.send(manager, 0, struct.pack("<II", seat, pointer))  # create_virtual_pointer
    wl.roundtrip()

    def now():
        return int(time.monotonic() * 1000) & 0xFFFFFFFF

    for step in steps:
        kind, _, value = step.partition(":")
        if kind == "move":
            x, y = (int(v) for v in value.split(","))
            wl.send(pointer, 1, struct.pack("<IIIII", now(), x, y, width, height))  # motion_absolute
        elif kind in ("press", "release"):
            button = BTN_RIGHT if value == "right" else BTN_LEFT
            wl.send(pointer, 2, struct.pack("<III", now(), button, 1 if kind == "press" else 0))  # button
        elif kind == "wait":
            time.sleep(float(value))
            continue
        else:
            raise SystemExit(f"unknown step {step}")
        wl.send(pointer, 4)  # frame
        wl.roundtrip()
    wl.send(pointer, 8)  # destroy
    wl.roundtrip()


if __name__ == "__main__":
    main()
