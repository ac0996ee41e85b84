#!/usr/bin/env python3
"""Writes the seed inputs of files_fuzz (its event format: a kind byte, a
two-byte big-endian length, the bytes) into fuzz/corpus/files_fuzz/."""
import json
import os
import struct

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "files_fuzz")


def text(msg):
    b = json.dumps(msg, ensure_ascii=False).encode()
    return bytes([0]) + struct.pack(">H", len(b)) + b


def chunk(tid, payload):
    b = struct.pack(">I", tid) + payload
    return bytes([1]) + struct.pack(">H", len(b)) + b


def cancel(tid):
    return bytes([2]) + struct.pack(">H", 4) + struct.pack(">I", tid)


def close():
    return bytes([3, 0, 0])


seeds = {
    "whole": text({"t": "start", "id": 1, "name": "rapor.pdf", "size": 10})
    + chunk(1, b"0123456789") + text({"t": "end", "id": 1}),
    "two_same_name": text({"t": "start", "id": 1, "name": "a.txt", "size": 3})
    + text({"t": "start", "id": 2, "name": "a.txt", "size": 3})
    + chunk(2, b"xyz") + chunk(1, b"abc")
    + text({"t": "end", "id": 2}) + text({"t": "end", "id": 1}),
    "part_name": text({"t": "start", "id": 1, "name": "r.pdf.part", "size": 1})
    + text({"t": "start", "id": 2, "name": "r.pdf", "size": 1})
    + chunk(1, b"1") + chunk(2, b"2")
    + text({"t": "end", "id": 1}) + text({"t": "end", "id": 2}),
    "paths": text({"t": "start", "id": 7, "name": "../../etc/x", "size": 1})
    + text({"t": "start", "id": 8, "name": "C:\\Users\\a\\..\\b.txt", "size": 1})
    + text({"t": "start", "id": 9, "name": "", "size": -1})
    + text({"t": "end", "id": 7}) + text({"t": "end", "id": 8}),
    "abort_cancel_close": text({"t": "start", "id": 3, "name": "b.bin", "size": 100})
    + chunk(3, b"\x00" * 40) + text({"t": "abort", "id": 3, "dir": "out"})
    + text({"t": "start", "id": 4, "name": "c.bin", "size": 100}) + cancel(4)
    + text({"t": "start", "id": 5, "name": "d.bin", "size": 100}) + chunk(5, b"d") + close(),
    "numbers": text({"t": "start", "id": 1e300, "name": "n", "size": 1e300})
    + text({"t": "start", "id": -1, "name": "m", "size": 0})
    + text({"t": "end", "id": 4294967295}),
}

os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
