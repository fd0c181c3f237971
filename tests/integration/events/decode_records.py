#!/usr/bin/python3
"""Decodes an event-store or audit dump file record by record with the schema files' generated
Python module, independently of the C code that wrote it.

usage: decode_records.py MODULE_DIR vfs|audit FILE
Prints one JSON object per record: the record head (record_size, record_sig) and every schema field (null
when absent; enums by name). Fails on a truncated record or a payload that does not decode."""
import json
import struct
import sys

sys.path.insert(0, sys.argv[1])
import audit_events_pb2  # noqa: E402
import samba_pb2  # noqa: E402

cls = samba_pb2.VFSEvent if sys.argv[2] == "vfs" else audit_events_pb2.AuditEvent
data = open(sys.argv[3], "rb").read()
off = 0
while off < len(data):
    if off + 8 > len(data):
        sys.exit("truncated record head at %d" % off)
    size, sig = struct.unpack_from("<II", data, off)
    off += 8
    if off + size > len(data):
        sys.exit("truncated payload at %d" % off)
    msg = cls()
    msg.ParseFromString(data[off:off + size])  # raises on a missing required field
    off += size
    out = {"record_size": size, "record_sig": sig}
    for field in cls.DESCRIPTOR.fields:
        if not msg.HasField(field.name):
            out[field.name] = None
        elif field.enum_type is not None:
            out[field.name] = field.enum_type.values_by_number[getattr(msg, field.name)].name
        else:
            out[field.name] = getattr(msg, field.name)
    print(json.dumps(out))
