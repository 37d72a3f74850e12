#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Draws the program's icon (a small table of received rows on a blue tile) as
tolvane-16.png, tolvane-32.png and tolvane-48.png beside this script. Standard library only."""

import os
import struct
import zlib

BLUE = (31, 78, 121, 255)
EDGE = (18, 48, 77, 255)
PAPER = (250, 250, 245, 255)
HEAD = (242, 153, 36, 255)
GRID = (150, 165, 180, 255)
CLEAR = (0, 0, 0, 0)


def pixel(x, y, n):
    """Colour of pixel (x, y) of an n x n icon."""
    r = max(2, n // 8)  # corner radius of the tile
    cx = min(max(x, r), n - 1 - r)
    cy = min(max(y, r), n - 1 - r)
    d2 = (x - cx) ** 2 + (y - cy) ** 2
    if d2 > r * r:
        return CLEAR
    if d2 > (r - 1) ** 2 or x in (0, n - 1) or y in (0, n - 1):
        return EDGE
    m = max(2, n // 6)  # margin of the sheet inside the tile
    if not (m <= x < n - m and m <= y < n - m):
        return BLUE
    row = max(3, n // 8)  # height of one table row
    top = m + row
    if y < top:
        return HEAD
    if (y - top) % row == row - 1 or x == m + (n - 2 * m) // 3:
        return GRID
    return PAPER


def png(n):
    raw = b"".join(b"\0" + b"".join(bytes(pixel(x, y, n)) for x in range(n)) for y in range(n))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    for size in (16, 32, 48):
        with open(os.path.join(here, "tolvane-%d.png" % size), "wb") as f:
            f.write(png(size))
