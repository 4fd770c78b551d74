#!/usr/bin/env python3
"""Writes the seed inputs of the kshost fuzz target into fuzz/corpus/.

Input format (see fuzz_server.cpp): a flags byte (bit 0 privileged session, bit 1
open every capture interface first as handles 1.., bit 2 open them as the host for
which the test filter's input pin is optional), then chunks of
[mode byte][16-bit length][message]; mode bit 0 repairs the header's magic,
version and payload length. Inputs found by fuzzing are kept beside these under a
name that says what they broke.
"""
import os
import struct
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
MAGIC, VERSION = 0x3148584B, 1
CODES = dict(EnumInterfaces=1, OpenFilter=2, Close=3, Property=4, CreatePin=5, SetState=6, GetState=7,
             AllocateFrames=8, QueueFrame=9, WaitFrame=10, BoardControl=11, DeviceControl=12, Exchange=13)
WAKES = 1


def guid(text):
    return uuid.UUID(text).bytes_le


KSCATEGORY_CAPTURE = guid("65E8773D-8F56-11D0-A3B9-00A0C9223196")
KSPROPSETID_PIN = guid("8C134960-51AD-11CF-878A-94F801C10000")
TEST_SET = guid("0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9")
NODE_SET = guid("1B2C3D4E-5F60-4172-93A4-B5C6D7E8F90A")
VIDEO = guid("73646976-0000-0010-8000-00AA00389B71")
YUY2 = guid("32595559-0000-0010-8000-00AA00389B71")
VIDEOINFO = guid("05589F80-C356-11CE-BF01-00AA0055595A")
GET, SET, BASIC, TOPOLOGY = 1, 2, 0x200, 0x10000000


def message(code, payload, image=b"capture.exe", sequence=1, magic=MAGIC):
    header = struct.pack("<IHHII32s", magic, VERSION, CODES[code], sequence, len(payload), image)
    return header + payload


def chunk(msg, repair=True):
    return struct.pack("<BH", 1 if repair else 0, len(msg)) + msg


def prop(set_guid, item, flags, tail=b""):
    return set_guid + struct.pack("<II", item, flags) + tail


def prop_request(handle, prop_bytes, data_bytes):
    return struct.pack("<IIII", handle, len(prop_bytes), len(data_bytes), 0) + prop_bytes + data_bytes


def video_format():
    data_format = struct.pack("<IIII", 152, 0, 64 * 48 * 2, 0) + VIDEO + YUY2 + VIDEOINFO
    bitmap = struct.pack("<IiiHHIIiiII", 40, 64, 48, 1, 16, 0x32595559, 64 * 48 * 2, 0, 0, 0, 0)
    info = bytes(32) + struct.pack("<IIq", 0, 0, 400000) + bitmap
    return data_format + info


def exchange(returns, pins, timeout=0, counts=None):
    """An Exchange: (pin, index) returns, (pin, flags) pins; `counts` overrides the record counts."""
    n_returns, n_pins = counts or (len(returns), len(pins))
    return (struct.pack("<IIII", timeout, n_returns, n_pins, 0) +
            b"".join(struct.pack("<II", *r) for r in returns) + b"".join(struct.pack("<II", *p) for p in pins))


def seeds():
    yield "enumerate-capture-interfaces", 0x02, [message("EnumInterfaces", KSCATEGORY_CAPTURE)]
    yield "pin-set-counts-and-range-size-query", 0x03, [
        message("Property", prop_request(1, prop(KSPROPSETID_PIN, 1, GET), bytes(4))),
        message("Property", prop_request(1, prop(KSPROPSETID_PIN, 3, GET, struct.pack("<II", 1, 0)), b"")),
        message("Property", prop_request(1, prop(KSPROPSETID_PIN, 3, GET, struct.pack("<II", 1, 0)), bytes(512))),
        message("Property", prop_request(1, prop(KSPROPSETID_PIN, 0, GET, struct.pack("<II", 7, 0)), bytes(8))),
    ]
    yield "test-set-short-buffers-and-bad-ids", 0x03, [
        message("Property", prop_request(1, prop(TEST_SET, 1, SET), struct.pack("<I", 9))),
        message("Property", prop_request(1, prop(TEST_SET, 1, GET), bytes(2))),
        message("Property", prop_request(1, prop(TEST_SET, 2, GET, struct.pack("<II", 3, 5)), bytes(8))),
        message("Property", prop_request(1, prop(TEST_SET, 2, GET, struct.pack("<I", 3)), bytes(8))),
        message("Property", prop_request(1, prop(TEST_SET, 3, GET, struct.pack("<I", 16)), b"")),
        message("Property", prop_request(1, prop(TEST_SET, 4, BASIC), bytes(40))),
        message("Property", prop_request(1, prop(TEST_SET, 99, GET), bytes(4))),
        message("Property", prop_request(1, prop(NODE_SET, 0, SET | TOPOLOGY, struct.pack("<II", 0, 0)),
                                         struct.pack("<i", -3))),
        message("Property", prop_request(1, prop(NODE_SET, 0, GET | TOPOLOGY, struct.pack("<II", 9, 0)), bytes(4))),
    ]
    fmt = video_format()
    yield "create-pin-walk-states-and-queue-frames", 0x07, [
        message("CreatePin", struct.pack("<IIII", 1, 1, len(fmt), 0) + fmt),
        message("AllocateFrames", struct.pack("<IIII", 2, 2, 0, 0)),
        message("SetState", struct.pack("<II", 2, 2)),
        message("QueueFrame", struct.pack("<II", 2, 0)),
        message("QueueFrame", struct.pack("<II", 2, 0)),
        message("QueueFrame", struct.pack("<II", 2, 1)),
        message("SetState", struct.pack("<II", 2, 3)),
        message("WaitFrame", struct.pack("<II", 2, 100)),
        message("GetState", struct.pack("<II", 2, 0)),
        message("Close", struct.pack("<II", 1, 0)),
        message("WaitFrame", struct.pack("<II", 2, 0)),
    ]
    yield "exchange-returns-and-takes-of-a-running-pin", 0x07, [
        message("CreatePin", struct.pack("<IIII", 1, 1, len(fmt), 0) + fmt),
        message("AllocateFrames", struct.pack("<IIII", 2, 3, 0, 0)),
        message("SetState", struct.pack("<II", 2, 2)),
        message("Exchange", exchange([(2, 0), (2, 1)], [(2, WAKES)])),
        message("SetState", struct.pack("<II", 2, 3)),
        message("Exchange", exchange([(2, 2)], [(2, WAKES)], timeout=100)),
        message("Exchange", exchange([(2, 0), (2, 0)], [(2, 0)])),
        message("Exchange", exchange([(2, 3)], [])),
        message("Exchange", exchange([], [(2, WAKES), (2, 0)])),
        message("Exchange", exchange([(1, 0)], [(1, 0)])),
        message("Exchange", exchange([], [(2, 6)])),
        message("Exchange", exchange([(2, 1)], [], counts=(0xFFFFFFFF, 0))),
        message("SetState", struct.pack("<II", 2, 0)),
        message("Exchange", exchange([], [(2, WAKES)])),
        message("Exchange", exchange([(2, 1), (2, 1)], [(2, 0)])),
        message("Exchange", exchange([(2, 0), (2, 1), (2, 2)], [(2, WAKES)])),
        message("Close", struct.pack("<II", 1, 0)),
        message("Exchange", exchange([(2, 0)], [(2, WAKES)])),
    ]
    yield "malformed-headers-and-lengths", 0x02, [
        message("Property", b"", magic=0),
        message("Property", prop_request(1, b"\x01" * 24, b""), image=b"x" * 32),
        struct.pack("<IHHII32s", MAGIC, VERSION, 4, 1, 0xFFFFFFF0, b"a") + prop_request(1, bytes(24), b""),
        message("Property", struct.pack("<IIII", 1, 0xFFFFFFFF, 8, 0) + bytes(32)),
        message("OpenFilter", "\\\\?\\usb#nothing".encode("utf-16-le").ljust(520, b"\0")),
    ]
    yield "device-and-board-control-unprivileged", 0x02, [
        message("DeviceControl", struct.pack("<II", 1, 2)),
        message("BoardControl", struct.pack("<II", 1, 3) + b"abc"),
    ]
    yield "device-stop-and-remove-with-a-filter-open", 0x03, [
        message("DeviceControl", struct.pack("<II", 1, 2)),
        message("Property", prop_request(1, prop(TEST_SET, 1, GET), bytes(4))),
        message("DeviceControl", struct.pack("<II", 1, 1)),
        message("DeviceControl", struct.pack("<II", 1, 7)),
        message("DeviceControl", struct.pack("<II", 1, 4)),
        message("EnumInterfaces", KSCATEGORY_CAPTURE),
    ]


def main():
    corpus = os.path.join(HERE, "corpus")
    os.makedirs(corpus, exist_ok=True)
    for name, flags, messages in seeds():
        data = bytes([flags]) + b"".join(chunk(m, repair=(name != "malformed-headers-and-lengths")) for m in messages)
        with open(os.path.join(corpus, "seed-" + name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
