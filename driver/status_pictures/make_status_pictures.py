#!/usr/bin/env python3
"""Writes the driver's four status pictures: 640x480, 24-bit BMP, white text on black
with a red rule, as the driver reads them from the drivers directory.

usage: make_status_pictures.py OUTPUT_DIR
"""
import os
import struct
import sys

WIDTH, HEIGHT = 640, 480

PICTURES = [
    ("krel_custom_no_signal.bmp", "No Signal"),
    ("krel_custom_out_of_range.bmp", "Out of Range"),
    ("krel_custom_hdcp_protection.bmp", "HDCP Protected"),
    ("krel_custom_content_protection.bmp", "Content Protected"),
]

# 5x7 glyphs, one string of five bits per row, for the letters the texts use.
GLYPHS = {
    " ": ["00000"] * 7,
    "C": ["01110", "10001", "10000", "10000", "10000", "10001", "01110"],
    "D": ["11110", "10001", "10001", "10001", "10001", "10001", "11110"],
    "H": ["10001", "10001", "10001", "11111", "10001", "10001", "10001"],
    "N": ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "P": ["11110", "10001", "10001", "11110", "10000", "10000", "10000"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "S": ["01111", "10000", "10000", "01110", "00001", "00001", "11110"],
    "a": ["00000", "00000", "01110", "00001", "01111", "10001", "01111"],
    "c": ["00000", "00000", "01110", "10000", "10000", "10001", "01110"],
    "d": ["00001", "00001", "01101", "10011", "10001", "10001", "01111"],
    "e": ["00000", "00000", "01110", "10001", "11111", "10000", "01110"],
    "f": ["00110", "01001", "01000", "11100", "01000", "01000", "01000"],
    "g": ["00000", "01111", "10001", "10001", "01111", "00001", "01110"],
    "i": ["00100", "00000", "01100", "00100", "00100", "00100", "01110"],
    "l": ["01100", "00100", "00100", "00100", "00100", "00100", "01110"],
    "n": ["00000", "00000", "10110", "11001", "10001", "10001", "10001"],
    "o": ["00000", "00000", "01110", "10001", "10001", "10001", "01110"],
    "r": ["00000", "00000", "10110", "11001", "10000", "10000", "10000"],
    "t": ["01000", "01000", "11100", "01000", "01000", "01001", "00110"],
    "u": ["00000", "00000", "10001", "10001", "10001", "10011", "01101"],
}

WHITE = (255, 255, 255)
RED = (0, 0, 255)  # B, G, R
BLACK = (0, 0, 0)


def render(text):
    """Rows top-down of (B, G, R) pixels."""
    pixels = [[BLACK] * WIDTH for _ in range(HEIGHT)]
    scale = 6
    advance = 6 * scale
    text_width = len(text) * advance - scale
    left = (WIDTH - text_width) // 2
    top = (HEIGHT - 7 * scale) // 2
    for i, ch in enumerate(text):
        glyph = GLYPHS[ch]
        for gy, bits in enumerate(glyph):
            for gx, bit in enumerate(bits):
                if bit != "1":
                    continue
                for dy in range(scale):
                    row = pixels[top + gy * scale + dy]
                    x0 = left + i * advance + gx * scale
                    for dx in range(scale):
                        row[x0 + dx] = WHITE
    # A red rule under the text and a red frame, so a wrong byte order shows.
    for y in list(range(top + 9 * scale, top + 9 * scale + 4)):
        for x in range(left, left + text_width):
            pixels[y][x] = RED
    for x in range(WIDTH):
        for y in (0, 1, HEIGHT - 2, HEIGHT - 1):
            pixels[y][x] = RED
    for y in range(HEIGHT):
        for x in (0, 1, WIDTH - 2, WIDTH - 1):
            pixels[y][x] = RED
    return pixels


def bmp_bytes(pixels):
    row_bytes = WIDTH * 3  # no padding at 640 pixels
    data = bytearray()
    for row in reversed(pixels):  # BMP rows are stored bottom-up
        for b, g, r in row:
            data += bytes((b, g, r))
    header_bytes = 54
    file_header = struct.pack("<2sIHHI", b"BM", header_bytes + len(data), 0, 0, header_bytes)
    info_header = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, row_bytes * HEIGHT, 2835, 2835, 0, 0)
    return file_header + info_header + bytes(data)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, text in PICTURES:
        path = os.path.join(out, name)
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(bmp_bytes(render(text)))
        os.replace(tmp, path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
