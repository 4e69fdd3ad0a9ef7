#!/usr/bin/env python3
"""Writes the reply fuzzer's seed inputs into corpus/: for every call a reply
the emulated X server's driver could have sent, an X error, and for the
calls with counts a reply whose counts exceed its length.  The layout of an
input is described in fuzz_case.h; the call numbers follow Calls()
(fuzz_calls.h).  Run it by hand after changing either.  The files of corpus/
named by a hash are inputs the fuzzer found that reach further, kept with
libFuzzer's -merge=1."""
import os
import struct

LENGTH_FROM_DATA, FORCED_LENGTH, COUNTS_FITTED, ERROR = range(4)
EXPORTED_NODE = 4
BAD_VALUE, BAD_MATCH, BAD_DRAWABLE = 2, 8, 9


def case(call, answer, body=b"", arg1=0, arg2=0x400001, length=0):
    return struct.pack("<BBIIH", call, answer, arg1, arg2, length) + body


def fixed(*words):
    """The reply's 24 bytes after its header, from 32-bit words."""
    return struct.pack("<%dI" % len(words), *words).ljust(24, b"\0")


def rects(*r):
    return b"".join(struct.pack("<4H", *x) for x in r)


def padded(b):
    return b + b"\0" * (-len(b) % 4)


seeds = {
    "QueryVersion": case(0, LENGTH_FROM_DATA, struct.pack("<HHI", 4, 1, 0).ljust(24, b"\0")),
    "QueryDirectRenderingCapable": case(1, LENGTH_FROM_DATA, b"\1".ljust(24, b"\0")),
    "OpenConnection": case(2, LENGTH_FROM_DATA, fixed(0xE00000, 0, 9) + padded(b"PCI:1:0:0")),
    "OpenConnection-no-bus-id": case(2, LENGTH_FROM_DATA, fixed(0xE00000, 0, 9)),
    "OpenConnection-long-bus-id": case(2, FORCED_LENGTH, fixed(0xE00000, 0, 0xFFFFFFFD), length=2),
    "CloseConnection-error": case(3, ERROR, length=BAD_VALUE),
    "GetClientDriverName": case(4, LENGTH_FROM_DATA, fixed(1, 0, 0, 3) + padded(b"orb")),
    "GetClientDriverName-long-name": case(4, FORCED_LENGTH, fixed(1, 0, 0, 5), length=1),
    "CreateContextWithConfig": case(5, LENGTH_FROM_DATA, fixed(0x77), arg2=0),
    "CreateContext": case(6, LENGTH_FROM_DATA, fixed(0x78), arg2=0x21),
    "DestroyContext-error": case(7, ERROR, length=BAD_VALUE),
    "CreateDrawable": case(8, LENGTH_FROM_DATA, fixed(0x66)),
    "DestroyDrawable-error": case(9, ERROR, length=BAD_DRAWABLE),
    "GetDrawableInfo": case(10, LENGTH_FROM_DATA,
                            fixed(3, 7, 10 | 20 << 16, 300 | 200 << 16, 2, 0)
                            + struct.pack("<I", 1)  # numBackClipRects, at 32
                            + rects((10, 20, 110, 120), (150, 20, 310, 220), (0, 0, 300, 200))),
    "GetDrawableInfo-counts-wrap": case(10, FORCED_LENGTH,
                                        fixed(3, 7, 0, 0, 0x20000000) + struct.pack("<I", 0xE0000000),
                                        length=1),
    "GetDrawableInfo-error": case(10, ERROR, length=BAD_DRAWABLE),
    "GetDeviceInfo": case(11, LENGTH_FROM_DATA,
                          fixed(0x80000000, 0, 0, 0x12C000, 2560, 8) + b"orb\0\1\0\0\0"),
    "GetDeviceInfo-too-large": case(11, FORCED_LENGTH, fixed(0x80000000, 0, 0, 0, 0, 0x80000000), length=0),
    "AuthConnection": case(12, LENGTH_FROM_DATA, fixed(1), arg2=0x1234),
    "AuthConnection-refused": case(12, LENGTH_FROM_DATA, fixed(0), arg2=0x1234),
    "DrawableFlush-error": case(13, ERROR, length=BAD_DRAWABLE),
    "ZelDrawableInfo": case(14, LENGTH_FROM_DATA | EXPORTED_NODE,
                            struct.pack("<hhhhIhhIII", 10, 20, 100, 50, 2, 10, 20, 112, 52, 448)
                            + struct.pack("<II", 0, 0x80001000)
                            + rects((10, 20, 60, 70), (60, 20, 110, 70))),
    "ZelDrawableInfo-too-many-rects": case(14, FORCED_LENGTH, fixed(0, 0, 0xFFFFFFFF), length=3),
    "ZelDrawableInfo2": case(15, LENGTH_FROM_DATA | EXPORTED_NODE,
                             struct.pack("<hhhhIhhIII", 0, 0, 64, 64, 1, 0, 0, 64, 64, 256)
                             + struct.pack("<II", 0, 0x80002000) + rects((0, 0, 64, 64))),
    "ZelDrawableInfo2-error": case(15, ERROR, length=BAD_DRAWABLE),
    "FULLScreenInfo": case(16, LENGTH_FROM_DATA, fixed(1)),
    "FULLScreenInfo-error": case(16, ERROR, length=BAD_MATCH),
    "DrawableSetFlag-error": case(17, ERROR, length=BAD_DRAWABLE),
}

corpus = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(corpus, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(corpus, name), "wb") as f:
        f.write(data)
