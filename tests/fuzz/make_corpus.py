#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_package_stream into tests/fuzz/corpus.

Each input is two control bytes (largest chunk per receive, 0 = no limit; seed of the chunk
sizes below it, 0 = always the largest) followed by the bytes one client sends."""
import os
import struct


def package(data_length, data=None, tag=b"TAG", ptype=1, total=1, current=1):
    data = bytes(i & 0xFF for i in range(data_length)) if data is None else data
    return struct.pack("<H16sHHH", ptype, tag, total, current, data_length) + data


SMALL = package(3, b"\x00\x0a\xff")
SEEDS = {
    "data_length_0": b"\x00\x00" + package(0),
    "data_length_1000": b"\x00\x00" + package(1000),
    "data_length_1001_then_small": b"\x00\x00" + package(1001) + SMALL,
    "data_length_65535_then_small": b"\x00\x00" + package(65535) + SMALL,
    "tag_without_zero": b"\x00\x00" + package(2, tag=b"ABCDEFGHIJKLMNO\xe9", ptype=0xFFFF,
                                              total=0xFFFF, current=0xFFFF),
    "truncated_header": b"\x00\x00" + package(4)[:10],
    "truncated_data": b"\x00\x00" + package(100)[:24 + 50],
    "three_one_byte_at_a_time": b"\x01\x03" + package(0) + package(8) + package(20),
    "small_chunks_oversized": b"\x07\x05" + package(1500) + SMALL,
}

corpus = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(corpus, exist_ok=True)
for name, content in SEEDS.items():
    with open(os.path.join(corpus, name), "wb") as f:
        f.write(content)
