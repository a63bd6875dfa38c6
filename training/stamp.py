#!/usr/bin/env python3
"""Stamps a network file with its identity, leaving everything else in it as it is:

    /usr/bin/python3 training/stamp.py models/inktex.pt --name crohme-s --trained 2025-01-31 \
        --test2014 53.35 69.47 79.11
    /usr/bin/python3 training/stamp.py --show models/inktex.pt

The identity is the record extra/identity.json of the TorchScript archive, the one that
`torch.jit.save(..., _extra_files={"identity.json": ...})` writes (export.py does with --name):
{"name": ..., "trained": "YYYY-MM-DD", "test2014": {"exact": %, "within_one": %, "within_two": %}}.
`inktex --version`, `inktex eval` and `inktex serve` report it with the file's SHA-256.

A file without identity gets the record appended: every byte before the archive's directory
stays where it was. A file that has one is rewritten record by record with the same contents
(aligned as torch aligns them) and the new identity; options not given keep their old values.
The result is checked before it replaces the file: the same records with the same bytes, and
torch.jit.load reads the identity back.
"""

import argparse
import datetime
import json
import os
import struct
import sys
import zipfile
from typing import Dict, Optional, Sequence

IDENTITY = "identity.json"
# torch aligns every record's data to 64 bytes with an extra field of this id ("FB").
ALIGNMENT = 64
PADDING_ID = 0x4246


def identity_record(name: str, trained: Optional[str] = None,
                    test2014: Optional[Sequence[float]] = None) -> str:
    """The identity's JSON text; test2014 is (exact, within one error, within two) in percent."""
    if not name:
        raise ValueError("an identity needs a name")
    doc: Dict[str, object] = {"name": name}
    if trained:
        datetime.date.fromisoformat(trained)
        doc["trained"] = trained
    if test2014 is not None:
        exact, one, two = (float(v) for v in test2014)
        if not 0 <= exact <= one <= two <= 100:
            raise ValueError(f"test2014 figures must rise within 0-100 %: {exact} {one} {two}")
        doc["test2014"] = {"exact": exact, "within_one": one, "within_two": two}
    return json.dumps(doc)


def _root(archive: zipfile.ZipFile) -> str:
    names = archive.namelist()
    if not names or "/" not in names[0]:
        raise ValueError("not a TorchScript archive")
    return names[0].split("/", 1)[0]


def read_identity(path: str) -> Optional[dict]:
    with zipfile.ZipFile(path) as archive:
        name = f"{_root(archive)}/extra/{IDENTITY}"
        if name not in archive.namelist():
            return None
        return json.loads(archive.read(name))


def _padding(offset: int, name: str) -> bytes:
    """The extra field that puts a record's data, after its 30-byte local header, on ALIGNMENT."""
    pad = (-(offset + 30 + len(name.encode()) + 4)) % ALIGNMENT
    return struct.pack("<HH", PADDING_ID, pad) + b"\0" * pad


def _write_aligned(archive: zipfile.ZipFile, info: zipfile.ZipInfo, data: bytes) -> None:
    record = zipfile.ZipInfo(info.filename, date_time=info.date_time)
    record.compress_type = zipfile.ZIP_STORED
    record.extra = _padding(archive.fp.tell(), info.filename)
    archive.writestr(record, data)


def _write(source: str, out: str, text: str) -> None:
    with zipfile.ZipFile(source) as archive:
        root = _root(archive)
        record = f"{root}/extra/{IDENTITY}"
        stamped = record in archive.namelist()
        if not stamped:
            if os.path.abspath(source) != os.path.abspath(out):
                with open(source, "rb") as src, open(out, "wb") as dst:
                    while chunk := src.read(1 << 20):
                        dst.write(chunk)
            with zipfile.ZipFile(out, "a") as appended:
                _write_aligned(appended, zipfile.ZipInfo(record), text.encode())
            return
        with zipfile.ZipFile(out, "w") as rewritten:
            for info in archive.infolist():
                data = text.encode() if info.filename == record else archive.read(info)
                _write_aligned(rewritten, info, data)


def _check(source: str, written: str, text: str) -> None:
    with zipfile.ZipFile(source) as before, zipfile.ZipFile(written) as after:
        record = f"{_root(before)}/extra/{IDENTITY}"
        kept = [n for n in before.namelist() if n != record]
        if [n for n in after.namelist() if n != record] != kept:
            raise AssertionError("the stamped archive's records differ")
        for name in kept:
            if before.read(name) != after.read(name):
                raise AssertionError(f"{name} changed")
        if after.read(record).decode() != text:
            raise AssertionError("the identity did not land")
    import torch
    extra = {IDENTITY: ""}
    torch.jit.load(written, map_location="cpu", _extra_files=extra)
    read = extra[IDENTITY]
    if (read.decode() if isinstance(read, bytes) else read) != text:
        raise AssertionError("torch.jit.load does not read the identity")


def stamp(path: str, name: Optional[str] = None, trained: Optional[str] = None,
          test2014: Optional[Sequence[float]] = None, out: Optional[str] = None) -> str:
    """Writes `path` (or `out`) with the identity; fields not given keep an existing identity's
    values. Returns the identity's text."""
    old = read_identity(path) or {}
    figures = old.get("test2014")
    if test2014 is None and figures:
        test2014 = (figures["exact"], figures["within_one"], figures["within_two"])
    text = identity_record(name or old.get("name", ""), trained or old.get("trained"), test2014)
    out = out or path
    tmp = out + ".stamping"
    try:
        _write(path, tmp, text)
        _check(path, tmp, text)
        os.replace(tmp, out)
    finally:
        if os.path.exists(tmp):
            os.remove(tmp)
    return text


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("network", help="a TorchScript network file")
    p.add_argument("--name", help="the network's name (required unless it has one)")
    p.add_argument("--trained", help="the date training ended, YYYY-MM-DD")
    p.add_argument("--test2014", nargs=3, type=float, metavar=("EXACT", "WITHIN_ONE", "WITHIN_TWO"),
                   help="inktex eval's exact%%, <=1%% and <=2%% on test2014")
    p.add_argument("--out", help="write the stamped network here instead of in place")
    p.add_argument("--show", action="store_true", help="print the identity and change nothing")
    a = p.parse_args(argv)
    if a.show:
        identity = read_identity(a.network)
        print(json.dumps(identity) if identity else "unnamed")
        return
    try:
        text = stamp(a.network, a.name, a.trained, a.test2014, a.out)
    except ValueError as e:
        p.error(str(e))
    print(f"{a.out or a.network}: {text}")


if __name__ == "__main__":
    sys.exit(main())
