#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora from the repository's conformance data.

    fuzz_seeds.py TESTDATA OUTDIR

OUTDIR/TARGET/ gets one file per seed; the hand-made seeds of fuzz/seeds/TARGET/ are read by the
runner beside these.
"""
import glob
import hashlib
import json
import os
import struct
import sys


def put(out, target, data):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogatepass")
    with open(os.path.join(d, hashlib.sha1(data).hexdigest()), "wb") as f:
        f.write(data)


def main():
    testdata, out = sys.argv[1], sys.argv[2]

    for p in sorted(glob.glob(os.path.join(testdata, "json/test_parsing/*.json"))):
        data = open(p, "rb").read()
        put(out, "json_fuzz", data)
        put(out, "config_fuzz", data)
        put(out, "args_fuzz", b"\x00" + data)
        if len(data) <= 4096:
            put(out, "config_fuzz", b"MZ" + data + struct.pack("<I", len(data)) + b"KRVNCFG1")

    for p in sorted(glob.glob(os.path.join(testdata, "png/pngsuite/png/*.png"))):
        put(out, "png_fuzz", open(p, "rb").read())

    for case in json.load(open(os.path.join(testdata, "cookies/parser.json"), encoding="utf-8")):
        put(out, "cookie_fuzz", "\n".join(case.get("received", [])))

    for line in open(os.path.join(testdata, "proxy/Open-Redirect-payloads.txt"), encoding="utf-8", errors="replace"):
        line = line.rstrip("\n")
        if line:
            put(out, "url_fuzz", line)
            put(out, "url_fuzz", "https://game.example" + (line if line.startswith("/") else "/" + line))

    origin = "https://máy-chủ.example:8443"
    ticket = origin + "/playgame.aspx?user=nguy%E1%BB%85n&key=k"
    movie = (origin + "/Resource/flash/Loading.swf?user=nguy%E1%BB%85n&amp;key=k&amp;config="
             + "https%3A%2F%2Fm%C3%A1y-ch%E1%BB%A7.example%3A8443%2Fconfig.xml")
    for name in ("entities.test", "numericEntities.test"):
        for t in json.load(open(os.path.join(testdata, "html", name), encoding="utf-8"))["tests"]:
            text = t["input"].replace('"', "&quot;")
            put(out, "entry_fuzz", ticket + "\0" + '<object><param name="movie" value="' + movie + "&amp;x=" + text
                + '"></object>')


if __name__ == "__main__":
    main()
