#!/usr/bin/python3
"""Independent reader and writer of version-1 report archives, written from
the archive layout alone, for cross-checking the library.

  zib_archive.py unpack KEY ARCHIVE OUTDIR   extract every regular file
  zib_archive.py pack KEY ARCHIVE SRCDIR     archive every file under SRCDIR
  zib_archive.py keygen                      print a fresh key

Layout: "ZIB1", then the zstd stream of a tar stream cut into 1000-byte
chunks, each sealed with ChaCha20-Poly1305 (key = first 32 bytes of the
base64 key, nonce = the next 7 bytes + 32-bit big-endian chunk index + 1 for
the last chunk else 0), ciphertext followed by its 16-byte tag.
Runs under Debian's python3 (needs `cryptography` and the `zstd` command).
"""
import base64
import os
import subprocess
import sys
import time

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

MAGIC = b"ZIB1"
CHUNK = 1000
TAG = 16
BLOCK = 512


def decode_key(text):
    raw = base64.b64decode(text + "=" * (-len(text) % 4), validate=True)
    if len(raw) < 39:
        raise SystemExit("Key is too short")
    return raw[:32], raw[32:39]


def nonce(prefix, index, last):
    return prefix + index.to_bytes(4, "big") + (b"\x01" if last else b"\x00")


def decrypt(key_text, data):
    key, prefix = decode_key(key_text)
    if data[:4] != MAGIC:
        raise SystemExit("bad magic")
    body = data[4:]
    cipher = ChaCha20Poly1305(key)
    segment = CHUNK + TAG
    count = max(1, -(-len(body) // segment))
    out = []
    for i in range(count):
        piece = body[i * segment:(i + 1) * segment]
        out.append(cipher.decrypt(nonce(prefix, i, i == count - 1), piece, None))
    return b"".join(out)


def encrypt(key_text, plain):
    key, prefix = decode_key(key_text)
    cipher = ChaCha20Poly1305(key)
    count = max(1, -(-len(plain) // CHUNK))
    out = [MAGIC]
    for i in range(count):
        chunk = plain[i * CHUNK:(i + 1) * CHUNK]
        out.append(cipher.encrypt(nonce(prefix, i, i == count - 1), chunk, None))
    return b"".join(out)


def zstd(args, data):
    return subprocess.run(["zstd", "-q", "-c"] + args, input=data, stdout=subprocess.PIPE,
                          check=True).stdout


def octal(value, width):
    text = b"%o" % value
    return text.rjust(width - 1, b"0") + b"\x00"


def tar_header(name, size, mtime):
    header = bytearray(BLOCK)
    header[0:len(name)] = name
    header[124:136] = octal(size, 12)
    header[136:148] = octal(mtime, 12)
    header[257:265] = b"ustar  \x00"
    header[148:156] = b" " * 8
    header[148:156] = octal(sum(header), 8)
    return bytes(header)


def tar_entries(stream):
    pos = 0
    while pos + BLOCK <= len(stream):
        header = stream[pos:pos + BLOCK]
        pos += BLOCK
        if header == bytes(BLOCK):
            return
        check = header[:148] + b" " * 8 + header[156:]
        if int(header[148:156].rstrip(b"\x00 ") or b"0", 8) != sum(check):
            raise SystemExit("bad checksum")
        name = header[:100].split(b"\x00")[0].decode()
        size = int(header[124:136].rstrip(b"\x00 ") or b"0", 8)
        if header[100:124] != bytes(24) or header[156:157] != b"\x00":
            raise SystemExit("mode, owner or type field is set for " + name)
        yield name, stream[pos:pos + size]
        pos += size + (-size % BLOCK)
    raise SystemExit("tar stream without its end blocks")


def unpack(key_text, archive, outdir):
    with open(archive, "rb") as f:
        stream = zstd(["-d"], decrypt(key_text, f.read()))
    for name, data in tar_entries(stream):
        target = os.path.join(outdir, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)
        print(name)


def pack(key_text, archive, srcdir):
    parts = []
    now = int(time.time())
    for root, dirs, files in os.walk(srcdir):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                data = f.read()
            rel = os.path.relpath(path, srcdir).encode()
            parts += [tar_header(rel, len(data), now), data, bytes(-len(data) % BLOCK)]
    parts.append(bytes(2 * BLOCK))
    with open(archive, "wb") as f:
        f.write(encrypt(key_text, zstd(["-19"], b"".join(parts))))


def main(argv):
    if argv[1:2] == ["keygen"]:
        print(base64.b64encode(os.urandom(39)).decode().rstrip("="))
    elif len(argv) == 5 and argv[1] == "unpack":
        unpack(argv[2], argv[3], argv[4])
    elif len(argv) == 5 and argv[1] == "pack":
        pack(argv[2], argv[3], argv[4])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
