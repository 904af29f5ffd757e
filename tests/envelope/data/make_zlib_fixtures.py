#!/usr/bin/env python3
"""Writes the compressed fixtures of the zlib helper tests with Python's own zlib and gzip.

Run from this folder; the outputs are committed, so the tests never need Python."""
import gzip
import io
import random
import zlib

rng = random.Random(20240501)
words = ["document", "envelope", "archive", "signature", "quv", "zarn", "mail", "folder",
         "certificate", "audit", "row", "backup", "0x%04x", "é", "ü", "日本"]
lines = []
size = 0
while size < 48 * 1024:
    line = " ".join(rng.choice(words) for _ in range(rng.randint(3, 14)))
    line = line.replace("0x%04x", "0x%04x" % rng.randint(0, 0xFFFF))
    lines.append(line)
    size += len(line.encode()) + 1
text = ("\n".join(lines) + "\n").encode()

def raw(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15, 8, zlib.Z_DEFAULT_STRATEGY)
    return c.compress(data) + c.flush()

def gz(data, name):
    buf = io.BytesIO()
    with gzip.GzipFile(filename=name, mode="wb", compresslevel=9, fileobj=buf, mtime=0) as f:
        f.write(data)
    return buf.getvalue()

out = {
    "text.txt": text,
    "text.zlib": zlib.compress(text, 9),
    "text.raw": raw(text),
    "text.gz": gz(text, "text.txt"),
    "empty.zlib": zlib.compress(b"", 9),
    "empty.raw": raw(b""),
    "empty.gz": gz(b"", ""),
}
d = zlib.compressobj(9, zlib.DEFLATED, 15, 8, zlib.Z_DEFAULT_STRATEGY, zdict=b"document envelope signature")
out["dict.zlib"] = d.compress(b"document envelope signature document") + d.flush()
for name, data in out.items():
    with open(name, "wb") as f:
        f.write(data)
