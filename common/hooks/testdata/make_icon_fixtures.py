#!/usr/bin/env python3
"""Writes the icon test fixtures into OUT: small .ico files (bitmap images
of 4, 8 and 32 bits and a PNG-compressed 256-pixel image) and the resource
scripts that windres turns into resource-only libraries:
  icons.rc        groups 1, 2 and 3 (ids only)
  icons_named.rc  group "APP" first, then group 7
  icons_many.rc   600 groups
"""
import os
import struct
import sys
import zlib

OUT = sys.argv[1]


def bitmap_image(size, bits):
    """A bitmap icon image: header (height doubled), colour table, colour
    rows and mask rows, bottom-up, rows padded to 4 bytes."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bits, 0, 0, 0, 0, 0, 0)
    table = b""
    if bits <= 8:
        table = b"".join(struct.pack("<BBBB", i % 256, (i * 7) % 256, 255 - i % 256, 0)
                         for i in range(1 << bits))
    row = (size * bits + 31) // 32 * 4
    colours = bytes((y * 31 + x) % 251 for y in range(size) for x in range(row))
    mask = bytes((size + 31) // 32 * 4 * size)
    return header + table + colours + mask


def png_image(size):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    raw = b"".join(b"\0" + bytes([y % 256, 0, 128, 255]) * size for y in range(size))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def ico(images):
    """images: (size, bits, block)."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    blocks = b""
    for size, bits, block in images:
        colours = (1 << bits) if bits < 8 else 0
        out += struct.pack("<BBBBHHII", size % 256, size % 256, colours, 0, 1, bits,
                           len(block), offset)
        offset += len(block)
        blocks += block
    return out + blocks


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


os.makedirs(OUT, exist_ok=True)
write("a32.ico", ico([(32, 32, bitmap_image(32, 32)), (48, 8, bitmap_image(48, 8))]))
write("small.ico", ico([(16, 4, bitmap_image(16, 4)), (16, 32, bitmap_image(16, 32))]))
write("png256.ico", ico([(256, 32, png_image(256)), (32, 32, bitmap_image(32, 32))]))
write("named.ico", ico([(24, 32, bitmap_image(24, 32))]))


def path(name):
    return os.path.join(OUT, name).replace("\\", "/")


write("icons.rc", ("1 ICON \"%s\"\n2 ICON \"%s\"\n3 ICON \"%s\"\n" %
                   (path("a32.ico"), path("small.ico"), path("png256.ico"))).encode())
write("icons_named.rc", ("APP ICON \"%s\"\n7 ICON \"%s\"\n" %
                         (path("named.ico"), path("small.ico"))).encode())
write("icons_many.rc", "".join("%d ICON \"%s\"\n" % (i, path("small.ico"))
                               for i in range(1, 601)).encode())
