#!/usr/bin/env python3
"""Draws the application icon, AppIcon.png: a radio mast sending waves, on a
full-bleed blue square (the About window scales it to fill its canvas).

Usage: make_icon.py [output.png] [size]   (defaults: AppIcon.png beside this
script, 256 pixels). Needs only the Python standard library.
"""
import math
import os
import struct
import sys
import zlib

SAMPLES = 4  # per axis, for anti-aliasing

TOP = (0x1F, 0x4B, 0x8A)
BOTTOM = (0x0B, 0x1D, 0x3D)
MAST = (0xF2, 0xF4, 0xF8)
WAVE = (0xF5, 0xB9, 0x42)
LAMP = (0xE8, 0x41, 0x2C)

APEX = (0.5, 0.30)
FOOT_LEFT = (0.36, 0.88)
FOOT_RIGHT = (0.64, 0.88)
MAST_WIDTH = 0.045
WAVE_RADII = (0.14, 0.23, 0.32)
WAVE_WIDTH = 0.04
WAVE_HALF_ANGLE = math.radians(38)
LAMP_RADIUS = 0.055


def segment_distance(p, a, b):
    ax, ay = a
    bx, by = b
    px, py = p
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def on_mast(p):
    legs = (segment_distance(p, APEX, FOOT_LEFT), segment_distance(p, APEX, FOOT_RIGHT))
    if min(legs) <= MAST_WIDTH / 2:
        return True
    for frac in (0.45, 0.72, 1.0):
        y = APEX[1] + frac * (FOOT_LEFT[1] - APEX[1])
        half = frac * (FOOT_RIGHT[0] - FOOT_LEFT[0]) / 2
        if segment_distance(p, (0.5 - half, y), (0.5 + half, y)) <= MAST_WIDTH / 2:
            return True
    return False


def on_wave(p):
    dx, dy = p[0] - APEX[0], p[1] - APEX[1]
    r = math.hypot(dx, dy)
    if r == 0:
        return False
    angle = math.atan2(-dy, abs(dx))  # measured from the horizontal, either side
    if abs(angle) > WAVE_HALF_ANGLE:
        return False
    return any(abs(r - radius) <= WAVE_WIDTH / 2 for radius in WAVE_RADII)


def colour_at(x, y):
    if math.hypot(x - APEX[0], y - APEX[1]) <= LAMP_RADIUS:
        return LAMP
    if on_mast((x, y)):
        return MAST
    if on_wave((x, y)):
        return WAVE
    return tuple(round(t + (b - t) * y) for t, b in zip(TOP, BOTTOM))


def render(size):
    rows = []
    for j in range(size):
        row = bytearray([0])  # filter: none
        for i in range(size):
            acc = [0, 0, 0]
            for sj in range(SAMPLES):
                for si in range(SAMPLES):
                    c = colour_at((i + (si + 0.5) / SAMPLES) / size, (j + (sj + 0.5) / SAMPLES) / size)
                    for k in range(3):
                        acc[k] += c[k]
            row += bytes(round(v / (SAMPLES * SAMPLES)) for v in acc) + b"\xff"
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "AppIcon.png")
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    with open(out, "wb") as f:
        f.write(png(size, render(size)))


if __name__ == "__main__":
    main()
