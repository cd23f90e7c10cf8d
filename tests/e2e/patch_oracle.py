# patch_oracle.py - a BPS and IPS reader and writer apart from the tool's
# C++ code, written from the formats' public description, so the tests can
# check the tool's patches with a second reader and feed it patches of a
# second writer (plain SourceRead/TargetRead BPS, plain and run-length IPS).
#
# Relies on: BPS is "BPS1", varints for source size, target size and
# metadata size (7 bits a byte, least significant first, top bit on the
# last byte, minus one after each non-final group), actions (command in the
# low 2 bits, length - 1 above), then the source, target and patch CRC-32s
# least significant byte first. IPS is "PATCH", records of a 3-byte offset
# and a 2-byte size (0: a 2-byte count and a byte), "EOF", and an optional
# 3-byte truncation, all big-endian.
import struct
import zlib


class PatchError(Exception):
    """A patch this reader refuses; the message says why."""


# ---- BPS --------------------------------------------------------------------

def encode_varint(n):
    out = bytearray()
    while True:
        x = n & 0x7F
        n >>= 7
        if n == 0:
            out.append(0x80 | x)
            return bytes(out)
        out.append(x)
        n -= 1


def _decode_varint(data, at, end):
    n, shift = 0, 1
    while True:
        if at >= end:
            raise PatchError("varint runs past the actions")
        x = data[at]
        at += 1
        n += (x & 0x7F) * shift
        if x & 0x80:
            return n, at
        shift <<= 7
        n += shift


def bps_apply(patch, source):
    """The target the BPS patch makes of `source`; PatchError if the patch or
    the source is not right."""
    if len(patch) < 19 or patch[:4] != b"BPS1":
        raise PatchError("not a BPS patch")
    source_crc, target_crc, patch_crc = struct.unpack("<III", patch[-12:])
    if zlib.crc32(patch[:-4]) != patch_crc:
        raise PatchError("patch CRC-32 wrong")
    end = len(patch) - 12
    source_size, at = _decode_varint(patch, 4, end)
    target_size, at = _decode_varint(patch, at, end)
    metadata_size, at = _decode_varint(patch, at, end)
    at += metadata_size
    if at > end:
        raise PatchError("metadata longer than the patch")
    if len(source) != source_size or zlib.crc32(source) != source_crc:
        raise PatchError("wrong source")
    target = bytearray()
    source_offset = target_offset = 0
    while at < end:
        v, at = _decode_varint(patch, at, end)
        command, length = v & 3, (v >> 2) + 1
        if len(target) + length > target_size:
            raise PatchError("action past the target")
        if command == 0:
            start = len(target)
            if start + length > len(source):
                raise PatchError("SourceRead past the source")
            target += source[start:start + length]
        elif command == 1:
            if at + length > end:
                raise PatchError("TargetRead past the actions")
            target += patch[at:at + length]
            at += length
        else:
            d, at = _decode_varint(patch, at, end)
            delta = -(d >> 1) if d & 1 else d >> 1
            if command == 2:
                source_offset += delta
                if source_offset < 0 or source_offset + length > len(source):
                    raise PatchError("SourceCopy outside the source")
                target += source[source_offset:source_offset + length]
                source_offset += length
            else:
                target_offset += delta
                if target_offset < 0 or target_offset >= len(target):
                    raise PatchError("TargetCopy outside the target")
                for _ in range(length):
                    target.append(target[target_offset])
                    target_offset += 1
    if len(target) != target_size:
        raise PatchError("target not filled")
    if zlib.crc32(target) != target_crc:
        raise PatchError("target CRC-32 wrong")
    return bytes(target)


def bps_make(source, target, metadata=b""):
    """A BPS patch of SourceRead and TargetRead only: runs where the target
    equals the source at the same offset, and literal bytes elsewhere."""
    out = bytearray(b"BPS1")
    out += encode_varint(len(source)) + encode_varint(len(target))
    out += encode_varint(len(metadata)) + metadata
    at = 0
    while at < len(target):
        same = at < len(source) and source[at] == target[at]
        run = at
        while run < len(target) and (run < len(source) and source[run] == target[run]) == same:
            run += 1
        length = run - at
        out += encode_varint(((length - 1) << 2) | (0 if same else 1))
        if not same:
            out += target[at:run]
        at = run
    out += struct.pack("<II", zlib.crc32(source), zlib.crc32(target))
    out += struct.pack("<I", zlib.crc32(out))
    return bytes(out)


def bps_actions(patch):
    """The commands of a BPS patch's actions, in order (0..3), for tests that
    check which actions an encoder used."""
    end = len(patch) - 12
    _, at = _decode_varint(patch, 4, end)
    _, at = _decode_varint(patch, at, end)
    metadata_size, at = _decode_varint(patch, at, end)
    at += metadata_size
    commands = []
    while at < end:
        v, at = _decode_varint(patch, at, end)
        commands.append(v & 3)
        if v & 3 == 1:
            at += (v >> 2) + 1
        elif v & 3 >= 2:
            _, at = _decode_varint(patch, at, end)
    return commands


# ---- IPS --------------------------------------------------------------------

IPS_EOF = 0x454F46


def ips_apply(patch, source):
    """The file the IPS patch makes of `source`, extending or cutting it as
    the format allows."""
    if patch[:5] != b"PATCH":
        raise PatchError("not an IPS patch")
    out = bytearray(source)
    at = 5
    while True:
        if at + 3 > len(patch):
            raise PatchError("no EOF")
        if patch[at:at + 3] == b"EOF":
            at += 3
            break
        if at + 5 > len(patch):
            raise PatchError("record cut short")
        offset = int.from_bytes(patch[at:at + 3], "big")
        size = int.from_bytes(patch[at + 3:at + 5], "big")
        at += 5
        if size == 0:
            if at + 3 > len(patch):
                raise PatchError("run cut short")
            count = int.from_bytes(patch[at:at + 2], "big")
            data = bytes([patch[at + 2]]) * count
            at += 3
        else:
            if at + size > len(patch):
                raise PatchError("record cut short")
            data = patch[at:at + size]
            at += size
        if offset > len(out):
            out += bytes(offset - len(out))
        out[offset:offset + len(data)] = data
    rest = patch[at:]
    if len(rest) == 3:
        del out[int.from_bytes(rest, "big"):]
    elif rest:
        raise PatchError("bytes after EOF")
    return bytes(out)


def ips_make(source, target, runs=False):
    """An IPS patch for two files of one size: one record per changed run,
    and with `runs`, run records for stretches of one repeated byte."""
    assert len(source) == len(target)
    out = bytearray(b"PATCH")

    def record(offset, data):
        assert offset != IPS_EOF and offset < 1 << 24
        out.extend(offset.to_bytes(3, "big") + len(data).to_bytes(2, "big") + data)

    def run_record(offset, count, byte):
        assert offset != IPS_EOF
        out.extend(offset.to_bytes(3, "big") + b"\0\0" + count.to_bytes(2, "big") + bytes([byte]))

    at = 0
    while at < len(target):
        if source[at] == target[at]:
            at += 1
            continue
        end = at
        while end < len(target) and source[end] != target[end] and end - at < 0xFFFF:
            end += 1
        if runs and end - at >= 3 and len(set(target[at:end])) == 1:
            run_record(at, end - at, target[at])
        else:
            record(at, target[at:end])
        at = end
    out += b"EOF"
    return bytes(out)
