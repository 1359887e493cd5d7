"""The custom metadata of an Arrow IPC message, read from the message's header alone.

pyarrow hands out a record batch's custom metadata only with the batch itself, decompressed and
decoded. A reader that wants one time window of a long recording looks at every batch's metadata
(its time span, the commands sent meanwhile) and decodes only the batches it needs, so it reads
the few fields it wants straight from the message's flatbuffer header:

    table Message { version: short; header_type: ubyte; header: union; bodyLength: long;
                    custom_metadata: [KeyValue]; }
    table KeyValue { key: string; value: string; }

Everything is bounds-checked: a damaged header raises ValueError, never reads outside the buffer.
"""
from __future__ import annotations

import struct
from typing import Union

# Field numbers of the Message table.
_CUSTOM_METADATA = 4
_BODY_LENGTH = 3
_HEADER_TYPE = 1
# MessageHeader union: RecordBatch.
HEADER_RECORD_BATCH = 3

Buffer = Union[bytes, memoryview]


class _Flat:
    """Bounds-checked reads of little-endian flatbuffer values."""

    def __init__(self, data: Buffer) -> None:
        self.data = memoryview(data).cast("B")

    def _unpack(self, fmt: str, at: int) -> int:
        size = struct.calcsize(fmt)
        if at < 0 or at + size > len(self.data):
            raise ValueError(f"flatbuffer read at {at} past its end ({len(self.data)} bytes)")
        value: int = struct.unpack_from(fmt, self.data, at)[0]
        return value

    def field(self, table: int, index: int) -> int:
        """Where a table's field lies, or 0 when it is absent."""
        vtable = table - self._unpack("<i", table)
        vtable_size = self._unpack("<H", vtable)
        slot = 4 + 2 * index
        if slot + 2 > vtable_size:
            return 0
        offset = self._unpack("<H", vtable + slot)
        return table + offset if offset else 0

    def indirect(self, at: int) -> int:
        return at + self._unpack("<I", at)

    def string(self, at: int) -> bytes:
        start = self.indirect(at)
        length = self._unpack("<I", start)
        if start + 4 + length > len(self.data):
            raise ValueError("flatbuffer string past its end")
        return bytes(self.data[start + 4:start + 4 + length])


def custom_metadata(header: Buffer) -> dict[bytes, bytes]:
    """The custom metadata of a message, from its flatbuffer header (pyarrow's Message.metadata)."""
    flat = _Flat(header)
    root = flat.indirect(0)
    where = flat.field(root, _CUSTOM_METADATA)
    if not where:
        return {}
    vector = flat.indirect(where)
    count = flat._unpack("<I", vector)
    if count > len(flat.data) // 4:
        raise ValueError(f"flatbuffer vector of {count} entries in {len(flat.data)} bytes")
    out: dict[bytes, bytes] = {}
    for i in range(count):
        entry = flat.indirect(vector + 4 + 4 * i)
        key_at, value_at = flat.field(entry, 0), flat.field(entry, 1)
        if key_at:
            out[flat.string(key_at)] = flat.string(value_at) if value_at else b""
    return out


def batch_length(header: Buffer) -> int:
    """The number of rows of a record batch message, from its flatbuffer header."""
    flat = _Flat(header)
    root = flat.indirect(0)
    kind_at = flat.field(root, _HEADER_TYPE)
    if not kind_at or flat._unpack("<B", kind_at) != HEADER_RECORD_BATCH:
        raise ValueError("not a record batch message")
    where = flat.field(root, _HEADER_TYPE + 1)
    if not where:
        raise ValueError("a record batch message without its header")
    table = flat.indirect(where)
    length_at = flat.field(table, 0)
    length = flat._unpack("<q", length_at) if length_at else 0
    if length < 0:
        raise ValueError(f"a record batch of {length} rows")
    return int(length)
