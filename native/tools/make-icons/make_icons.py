#!/usr/bin/env python3
"""Draws the program's icon and writes every form it ships in.

The art: a square with rounded corners in a pale mint-to-lavender gradient with a violet curl in
its middle. Writes native/icons/{32x32.png,128x128.png,128x128@2x.png,icon.icns,icon.ico} and the
16 x 16 RGBA default window icon as C++ source (native/src/config/default_icon.cpp).

Run from anywhere: python3 native/tools/make-icons/make_icons.py
Standard library only; the output is deterministic, so rerunning changes nothing.
"""

import math
import struct
import zlib
from pathlib import Path

NATIVE = Path(__file__).resolve().parents[2]
ICONS = NATIVE / "icons"
DEFAULT_ICON_CPP = NATIVE / "src" / "config" / "default_icon.cpp"

MINT = (196, 243, 222)
LAVENDER = (221, 204, 248)
VIOLET = (118, 72, 206)

SUPERSAMPLE = 4


def curl_distance(x, y):
    """Distance (in units of the icon's side) from (x, y) to the curl: an Archimedean spiral
    around the centre, winding outwards, with round ends."""
    cx, cy = 0.5, 0.5
    dx, dy = x - cx, y - cy
    r = math.hypot(dx, dy)
    phi = math.atan2(dy, dx)
    a, b = 0.03, 0.027  # r = a + b * theta
    theta_start, theta_end = 0.0, 3.2 * math.pi
    best = float("inf")
    for k in range(-1, 4):
        theta = phi + 2 * math.pi * k
        if theta_start <= theta <= theta_end:
            best = min(best, abs(r - (a + b * theta)))
    for theta in (theta_start, theta_end):
        rr = a + b * theta
        ex, ey = cx + rr * math.cos(theta), cy + rr * math.sin(theta)
        best = min(best, math.hypot(x - ex, y - ey))
    return best


def inside_rounded_square(x, y, radius):
    qx = max(abs(x - 0.5) - (0.5 - radius), 0.0)
    qy = max(abs(y - 0.5) - (0.5 - radius), 0.0)
    return qx * qx + qy * qy <= radius * radius


def mix(c0, c1, t):
    return tuple(a + (b - a) * t for a, b in zip(c0, c1))


def render(size):
    """RGBA bytes, rows top to bottom, straight alpha."""
    radius = 0.22
    stroke = max(0.085, 1.25 / size)  # stays at least a pixel and a quarter wide when small
    out = bytearray()
    n = SUPERSAMPLE
    for py in range(size):
        for px in range(size):
            acc = [0.0, 0.0, 0.0]
            cover = 0
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    y = (py + (sy + 0.5) / n) / size
                    if not inside_rounded_square(x, y, radius):
                        continue
                    cover += 1
                    colour = mix(MINT, LAVENDER, (x + y) / 2)
                    if curl_distance(x, y) <= stroke / 2:
                        colour = VIOLET
                    for i in range(3):
                        acc[i] += colour[i]
            if cover == 0:
                out += bytes((0, 0, 0, 0))
            else:
                out += bytes(round(acc[i] / cover) for i in range(3))
                out.append(round(255 * cover / (n * n)))
    return bytes(out)


def png(size, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    stride = size * 4
    raw = b"".join(b"\x00" + rgba[row * stride:(row + 1) * stride] for row in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def ico(images):
    """An .ico whose entries are PNG streams (supported since Windows Vista)."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return head + entries + blobs


def icns(images):
    """An .icns of PNG entries: icp4 16, icp5 32, icp6 64, ic07 128, ic08 256."""
    kinds = {16: b"icp4", 32: b"icp5", 64: b"icp6", 128: b"ic07", 256: b"ic08"}
    body = b"".join(kinds[size] + struct.pack(">I", 8 + len(data)) + data for size, data in images)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def cpp_array(rgba):
    lines = []
    for row in range(16):
        chunk = rgba[row * 64:(row + 1) * 64]
        for half in (chunk[:32], chunk[32:]):
            lines.append("    " + ", ".join(f"0x{b:02x}" for b in half) + ",")
    return "\n".join(lines)


def main():
    ICONS.mkdir(parents=True, exist_ok=True)
    rendered = {size: render(size) for size in (16, 24, 32, 48, 64, 128, 256)}
    pngs = {size: png(size, data) for size, data in rendered.items()}

    (ICONS / "32x32.png").write_bytes(pngs[32])
    (ICONS / "128x128.png").write_bytes(pngs[128])
    (ICONS / "128x128@2x.png").write_bytes(pngs[256])
    (ICONS / "icon.ico").write_bytes(ico([(s, pngs[s]) for s in (16, 24, 32, 48, 64, 256)]))
    (ICONS / "icon.icns").write_bytes(icns([(s, pngs[s]) for s in (16, 32, 64, 128, 256)]))

    icon16 = rendered[16]
    assert len(icon16) == 1024
    DEFAULT_ICON_CPP.write_text(
        "// Generated by native/tools/make-icons/make_icons.py; rerun it rather than editing.\n"
        "#include \"config/app_config.hpp\"\n\n"
        "namespace velk::config {\n\n"
        "const platform::Icon& default_window_icon() {\n"
        "    // 16 x 16, rows top to bottom, red, green, blue, alpha.\n"
        "    static const platform::Icon icon{16, 16, {\n"
        f"{cpp_array(icon16)}\n"
        "    }};\n"
        "    return icon;\n"
        "}\n\n"
        "}  // namespace velk::config\n")


if __name__ == "__main__":
    main()
