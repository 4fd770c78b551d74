#!/usr/bin/env python3
"""Writes the seed inputs of the EDID fuzz target into fuzz/corpus-edid/.

Input format (see edid_fuzz.cpp): a byte of failing-block bits, then the display's
EDID blocks of 128 bytes. Inputs found by fuzzing are kept beside these under a name
that says what they broke.
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def checksummed(block):
    block = bytearray(block) + bytes(128 - len(block))
    block[127] = (-sum(block[:127])) & 0xFF
    return bytes(block)


def base(extensions):
    b = bytearray(b"\x00\xff\xff\xff\xff\xff\xff\x00\x2d\x4b\x01\x00")
    b += bytes(128 - len(b))
    b[18], b[19], b[126] = 1, 3, extensions
    return checksummed(b[:127])


def cea(data_blocks, offset=None):
    b = bytearray(b"\x02\x03\x00\x70") + bytes(data_blocks)
    b[2] = len(b) if offset is None else offset
    return checksummed(b)


AUDIO = b"\x23\x09\x07\x07"
HDMI_VSDB = b"\x67\x03\x0c\x00\x10\x00\x30\x2d"
OTHER_VSDB = b"\x65\xd8\x5d\xc4\x01\x78"


def seeds():
    plain = cea(AUDIO + OTHER_VSDB)
    return {
        "seed-hdmi-vsdb-first-extension": b"\x00" + base(1) + cea(AUDIO + HDMI_VSDB),
        "seed-dvi-base-only": b"\x00" + base(0),
        "seed-five-extensions-hdmi-last": b"\x00" + base(5) + plain * 4 + cea(HDMI_VSDB),
        "seed-cea-offset-past-block": b"\x00" + base(1) + cea(HDMI_VSDB, 0xFF),
        "seed-vsdb-running-past-block": b"\x00" + base(1) + checksummed(b"\x02\x03\xff\x00" + bytes(120) + b"\x7f\x03\x0c"),
        "seed-failed-base-read": b"\x01" + base(1) + cea(HDMI_VSDB),
        "seed-failed-extension-then-hdmi": b"\x02" + base(2) + plain + cea(HDMI_VSDB),
    }


def main():
    out = os.path.join(HERE, "corpus-edid")
    os.makedirs(out, exist_ok=True)
    for name, data in seeds().items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
