#!/usr/bin/env python3
"""Writes the PE checksum into a linked image, in place: for linkers that leave it 0.

The checksum is the one the Windows loader checks: the file summed as 16-bit little-endian words
with the carry folded back in after each word, the checksum field itself counted as 0, then the
file's length added. Usage: pe_checksum.py IMAGE
"""
import struct
import sys


def pe_checksum(data: bytes, field: int) -> int:
    if len(data) % 2:
        data += b"\0"
    words = struct.unpack(f"<{len(data) // 2}H", data)
    total = 0
    for index, word in enumerate(words):
        if index * 2 in (field, field + 2):
            continue
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return (total & 0xFFFF) + len(data)


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    path = sys.argv[1]
    with open(path, "rb") as f:
        data = bytearray(f.read())
    if len(data) < 0x40 or data[:2] != b"MZ":
        print(f"{path}: not an MZ image", file=sys.stderr)
        return 1
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    # The optional header follows the 4-byte signature and the 20-byte file header; its
    # checksum is 64 bytes in, for 32- and 64-bit images alike.
    field = pe + 4 + 20 + 64
    if data[pe : pe + 4] != b"PE\0\0" or field + 4 > len(data):
        print(f"{path}: no PE header at 0x{pe:x}", file=sys.stderr)
        return 1
    struct.pack_into("<I", data, field, pe_checksum(bytes(data), field))
    with open(path, "r+b") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
