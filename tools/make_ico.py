#!/usr/bin/env python3
"""Packs square 32-bit images into a Windows icon file.

make_ico.py OUT SIZE:rgba:FILE ... SIZE:png:FILE ...

An rgba entry holds SIZE*SIZE*4 bytes of straight RGBA, rows top-down; it is stored as a 32-bit
bottom-up DIB with its AND mask. A png entry is stored as is (Windows reads PNG-compressed
images, and expects them for 256 pixels).
"""
import struct
import sys


def dib(size, rgba):
    if len(rgba) != size * size * 4:
        sys.exit(f"make_ico: {size}x{size} image has {len(rgba)} bytes")
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for y in range(size - 1, -1, -1):
        row = bytearray()
        for x in range(size):
            r, g, b, a = rgba[(y * size + x) * 4:(y * size + x) * 4 + 4]
            row += bytes((b, g, r, a))
        rows.append(bytes(row))
    stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for y in range(size - 1, -1, -1):
        bits = bytearray(stride)
        for x in range(size):
            if rgba[(y * size + x) * 4 + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + b"".join(rows) + bytes(mask)


def main():
    out, specs = sys.argv[1], sys.argv[2:]
    images = []
    for spec in specs:
        size, kind, path = spec.split(":", 2)
        size = int(size)
        data = open(path, "rb").read()
        if kind == "png":
            if not data.startswith(b"\x89PNG\r\n\x1a\n"):
                sys.exit(f"make_ico: {path} is no PNG")
            images.append((size, data))
        else:
            images.append((size, dib(size, data)))
    offset = 6 + 16 * len(images)
    head = struct.pack("<HHH", 0, 1, len(images))
    body = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        head += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    with open(out, "wb") as f:
        f.write(head + body)


if __name__ == "__main__":
    main()
