#!/usr/bin/env python3
"""Writes the small binary backup files of the tests, one per format version, byte by byte
from the documented layout (docs/architecture.md), independently of the program's writer.
Run once; the files are committed, so the tests notice when the program's reading drifts."""
import struct

def text(s):
    if s is None:
        return struct.pack('>I', 0xFFFFFFFF)
    b = s.encode('utf-16-be')
    return struct.pack('>I', len(b)) + b

def text_list(items):
    return struct.pack('>I', len(items)) + b''.join(text(i) for i in items)

def int32(v):
    return struct.pack('>i', v)

def int64(v):
    return struct.pack('>q', v)

# QVariant: type id, null flag, value.
def v_string(s):
    return struct.pack('>IB', 10, 1 if s is None else 0) + text(s if s is not None else None)

def v_int(i):
    return struct.pack('>IB', 2, 0) + int32(i)

def v_bytes(b):
    return struct.pack('>IB', 12, 0) + struct.pack('>I', len(b)) + b

def row(values):
    return struct.pack('>I', len(values)) + b''.join(values)

def field(name, typ, length=0, primary=False, nilable=True):
    return (text(name) + int32(typ) + int32(length) + struct.pack('>6?', primary, False, nilable, False, False, False)
            + text('') + text('') + struct.pack('>IB', 0, 1))

def definition(name, fields):
    return (struct.pack('>IH', 0x51555654, 1) + text(name) + int32(len(fields)) + b''.join(fields) + int32(0))

def section(version, name, fields, columns, rows):
    out = text(name)
    if version >= 131844:
        out += definition(name, fields)
    return out + int32(len(rows)) + text_list(columns) + b''.join(row(r) for r in rows)

def backup(version):
    tables = ['quv_a', 'quv_temp', 'quv_b']
    head = text('QUV_client_database_backup') + int32(version) + text_list(tables)
    with_positions = version > 133019
    a = section(version, 'quv_a', [field('id', 10, 40, True, False), field('name', 10, 255), field('amount', 2)],
                ['id', 'name', 'amount'],
                [[v_string('1'), v_string('one'), v_int(5)], [v_string('2'), v_string(None), v_int(7)]])
    b = section(version, 'quv_b', [field('id', 10, 40, True, False), field('data', 12)], ['id', 'data'],
                [[v_string('x'), v_bytes(b'\x00\x01\xff')]])
    if not with_positions:
        return head + a + b
    start = len(head) + 8 * len(tables)
    return head + int64(start) + int64(0) + int64(start + len(a)) + a + b

for version in (131843, 131844, 133019, 133020):
    with open('backup-%d.bak' % version, 'wb') as f:
        f.write(backup(version))
