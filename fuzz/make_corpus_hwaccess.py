#!/usr/bin/env python3
"""Writes the seed inputs of the hardware-access fuzz target into fuzz/corpus-hwaccess/.

Input format (see hwaccess_fuzz.cpp): chunks of [control][item][verb][instance length,
16 bits][data length, 16 bits][set bytes][instance][data]; control bit 0 privileged,
bits 1-3 the set (0-4 the hardware-access set, 5 a filter set by the next byte, 6-7 a
GUID of 16 bytes), bit 4 the data starts as a copy of the instance. Inputs found by
fuzzing are kept beside these under a name that says what they broke.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
GET, SET, BASIC = 0, 1, 2
PRIV, COPY = 1, 0x10


def req(item, verb, instance, data_len=None, control=PRIV | COPY, set_bytes=b"", data=b""):
    if data_len is None:
        data_len = len(instance)
    head = struct.pack("<BBBHH", control, item, verb, len(instance), data_len)
    return head + set_bytes + instance + (b"" if control & COPY else data)


def i2c(address, writes, read=0, bus=0):
    return bytes([bus, address, len(writes)]) + bytes(writes).ljust(32, b"\0") + bytes([read]) + bytes(64)


def flash(page, count, mode=0, erase=0, sector=0):
    return (bytes([2, page >> 8, page & 0xFF, count >> 8, count & 0xFF]) + bytes(512) +
            bytes([erase, sector, mode]))


V = lambda v: struct.pack("<I", v)

seeds = {
    "seed-every-get-privileged": list(
        req(item, GET, V(1) if size == 4 else bytes(size))
        for item, size in [(4, 20), (20, 4), (21, 4), (24, 20), (25, 8), (30, 4), (34, 4), (36, 4), (37, 4),
                           (38, 4), (39, 4), (40, 4), (41, 32)]),
    "seed-more-gets": list([req(43, GET, bytes(6)), req(44, GET, V(0)), req(45, GET, bytes(8), 4),
                                req(35, GET, bytes(20)), req(3, GET, bytes([20, 1, 0]))]),
    "seed-i2c-read-write-and-receiver-power": list([
        req(2, GET, i2c(0x20, [0x00], 4)), req(2, SET, i2c(0x20, [0x80, 0x42])),
        req(2, GET, i2c(0x20, [0x81, 0x10])), req(2, SET, i2c(0xE8, [0x03, 0x80])),
        req(2, SET, i2c(0xE8, [0x03, 0x00])), req(2, GET, i2c(0x20, [0x00], 65))]),
    "seed-flash-status-program-erase": list([
        req(32, GET, flash(0x07FE, 512)), req(32, GET, flash(0, 1, 1)), req(33, SET, flash(0x0100, 0, erase=0, sector=1)),
        req(32, SET, flash(0x0100, 256)), req(32, SET, flash(0x0100, 513)), req(32, GET, flash(0, 2, 1))]),
    "seed-sets-unprivileged": list(
        req(item, SET, rec, control=COPY) for item, rec in [
            (2, i2c(0x20, [0x80, 1])), (3, bytes([20, 1, 1])), (19, V(0)), (31, bytes([0x12])), (38, V(1)),
            (42, b""), (43, bytes([0x21, 0x1B, 0x42, 0x11, 1, 0])), (45, bytes(8))]),
    "seed-stored-value-sets": list(
        req(item, SET, V(v)) for item, v in [(1, 7), (8, 0), (19, 1), (19, 0), (20, 1), (30, 6), (36, 1), (37, 9),
                                             (38, 2)]),
    "seed-led-gpif-xfer-test": list([req(31, SET, bytes([m])) for m in (0x00, 0x13, 0x17, 0x20)] +
                                        [req(42, SET, b""), req(35, SET, V(0) * 3 + b"\x01\0\0\0" + V(600)),
                                         req(35, SET, bytes(20))]),
    "seed-other-sets-and-guids": list([
        req(5, GET, V(36) + V(0), control=PRIV | COPY | (5 << 1), set_bytes=bytes([6])),
        req(5, SET, V(200) + V(2), control=PRIV | COPY | (5 << 1), set_bytes=bytes([6])),
        req(0, GET, bytes(16), control=PRIV | COPY | (5 << 1), set_bytes=bytes([0])),
        req(2, GET, bytes(4), control=PRIV | COPY | (6 << 1), set_bytes=bytes(range(16))),
        req(2, BASIC, b"", 0), req(2, 3, b"", 0, set_bytes=b"") + V(0x80000001)]),
    "seed-short-and-mismatched-lengths": list([
        req(2, GET, bytes(50), 100), req(41, GET, V(0), 8), req(32, SET, bytes(519), 520),
        req(42, SET, bytes(3), 2, control=PRIV, data=b"\xAA\xBB"), req(43, SET, bytes(6), 0)]),
}

# The target takes at most four requests an input: longer lists become several seeds.
PER_INPUT = 4
os.makedirs(os.path.join(HERE, "corpus-hwaccess"), exist_ok=True)
for name, requests in seeds.items():
    parts = [requests[i:i + PER_INPUT] for i in range(0, len(requests), PER_INPUT)]
    for n, part in enumerate(parts, 1):
        with open(os.path.join(HERE, "corpus-hwaccess", "%s-%d" % (name, n) if len(parts) > 1 else name), "wb") as f:
            f.write(b"".join(part))
