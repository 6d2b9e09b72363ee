#!/usr/bin/env python3
"""Appends the configuration record to a linked launcher executable.

    append_trailer.py EXE --server ORIGIN [--player-sha256 HEX] [--update-key HEX] [--version X.Y.Z]

The record is the compact JSON object {"server":..,"allow_http":false,"player_sha256":..,
"update_key":..,"version":..} (the digest, the self-update's Ed25519 public key and the version
left out when empty), then its length as 4 bytes little-endian, then the magic "KRVNCFG1". A record
already at the end of the file is replaced.
"""
import argparse
import json
import re
import struct
import sys

MAGIC = b"KRVNCFG1"
MAX_JSON = 4096


def compact(obj):
    text = json.dumps(obj, ensure_ascii=False, separators=(",", ":"))
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    return text.encode("utf-8")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--server", required=True)
    ap.add_argument("--player-sha256", default="")
    ap.add_argument("--update-key", default="")
    ap.add_argument("--version", default="")
    a = ap.parse_args()
    key = a.update_key.strip().lower()
    if key and not re.fullmatch(r"[0-9a-f]{64}", key):
        sys.exit("append_trailer: the update key must be 64 hexadecimal digits")
    if a.version and not re.fullmatch(r"[0-9]+(\.[0-9]+)*", a.version):
        sys.exit("append_trailer: the version must be numbers joined by dots")

    record = {"server": a.server, "allow_http": False}
    if a.player_sha256:
        record["player_sha256"] = a.player_sha256.strip().lower()
    if key:
        record["update_key"] = key
    if a.version:
        record["version"] = a.version
    body = compact(record)
    if not a.server or len(body) > MAX_JSON:
        sys.exit("append_trailer: the server origin must be set and the record at most %d bytes" % MAX_JSON)

    with open(a.exe, "r+b") as f:
        data = f.read()
        end = len(data)
        if end >= 12 and data[-8:] == MAGIC:
            n = struct.unpack("<I", data[-12:-8])[0]
            if 0 < n <= min(MAX_JSON, end - 12):
                end -= 12 + n
        f.seek(end)
        f.truncate()
        f.write(body + struct.pack("<I", len(body)) + MAGIC)


if __name__ == "__main__":
    main()
