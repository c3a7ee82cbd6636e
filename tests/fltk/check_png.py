#!/usr/bin/env python3
"""Reads the PNG screenshots the window tests wrote, with Python's own zlib, as any viewer would.

Arguments: NAME.png:WIDTHxHEIGHT ... Every file must be an 8-bit RGB PNG of that size with valid chunk
CRCs and one filter-0 row per line. In the wait window, the progress bar's middle row (y 72, x 16..296)
must have its first 84 of 281 columns, 30 %, in the fill colour (0, 120, 215) and no other.
"""
import struct
import sys
import zlib

FILL = bytes((0, 120, 215))


def read_png(path):
    data = open(path, 'rb').read()
    assert data[:8] == b'\x89PNG\r\n\x1a\n', 'bad signature'
    pos, chunks = 8, []
    while pos < len(data):
        length, kind = struct.unpack('>I4s', data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack('>I', data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(kind + body) == crc, f'bad CRC in {kind!r}'
        chunks.append((kind, body))
        pos += 12 + length
    kinds = [k for k, _ in chunks]
    assert kinds[0] == b'IHDR' and kinds[-1] == b'IEND', kinds
    width, height, depth, colour, _, _, interlace = struct.unpack('>IIBBBBB', chunks[0][1])
    assert (depth, colour, interlace) == (8, 2, 0), 'not 8-bit RGB without interlace'
    raw = zlib.decompress(b''.join(b for k, b in chunks if k == b'IDAT'))
    stride = 1 + 3 * width
    assert len(raw) == height * stride, 'row count'
    rows = [raw[y * stride:(y + 1) * stride] for y in range(height)]
    assert all(r[0] == 0 for r in rows), 'a filter byte is not 0'
    return width, height, [r[1:] for r in rows]


def main():
    for arg in sys.argv[1:]:
        path, size = arg.split(':')
        width, height, rows = read_png(path)
        assert f'{width}x{height}' == size, f'{path}: {width}x{height}, expected {size}'
        if 'wait_window' in path:
            row = rows[72]
            filled = [x for x in range(16, 16 + 281) if row[3 * x:3 * x + 3] == FILL]
            assert filled == list(range(16, 16 + 84)), f'{path}: filled columns {filled[:3]}..., {len(filled)}'
        print(f'{path}: {width}x{height} ok')


if __name__ == '__main__':
    main()
