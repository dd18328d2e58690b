#!/usr/bin/env python3
"""Writes the seed archives of pkzip_update_fuzz into a folder: tiny archives of the kinds that
uploads are (stored and deflated members, comments, data descriptors, ZIP64 records, Unicode
names, many members, folders, members with comments and extra fields), made with Python's zipfile,
field by field for the layouts that zipfile does not make (every form of data descriptor, ZIP64
fields one by one, a directory in another order than the members, Unicode fields, timestamps),
and with Info-ZIP zip where it is installed. Nothing here is kept in the repository:
scripts/fuzz makes them afresh at every run.

usage: make_seeds.py FOLDER [JOURNAL_FOLDER [READERS_FOLDER]]

With JOURNAL_FOLDER, each seed goes there too behind control bytes of pkzip_journal_fuzz: 16
bytes that choose the update, the scene (a failed or stopped change, a journal beside the archive,
the run's add with its kept record and then the comment) and where it is cut. READERS_FOLDER gets the seeds of tulvexa_readers_fuzz: configuration files,
host names, DOS names.
"""
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

BOARD_ART = b"\x1b[1;37m\xc9\xcd\xcd\xbb\r\n\xba BBS \xba\r\n\xc8\xcd\xcd\xbc\x1b[0m\r\n"
TEXT = b"Uploaded by a caller at 14k4.\r\n" * 3


class Unseekable(io.RawIOBase):
    """A stream that cannot seek, so zipfile writes data descriptors."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.data += b
        return len(b)


def archive(members, comment=b"", method=zipfile.ZIP_DEFLATED, stream=False):
    out = Unseekable() if stream else io.BytesIO()
    with zipfile.ZipFile(out, "w", method) as z:
        for name, data in members:
            info = zipfile.ZipInfo(name, date_time=(1994, 7, 1, 12, 30, 0))
            info.compress_type = method
            z.writestr(info, data)
        z.comment = comment
    return bytes(out.data) if stream else out.getvalue()


def zip64_archive():
    """Every size and offset in ZIP64 fields and ZIP64 end records, as a writer of large
    archives makes them."""
    saved = zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT
    zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = 0, 0
    try:
        return archive([("BIG.DAT", TEXT), ("SMALL.TXT", b"x")], comment=b"zip64")
    finally:
        zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = saved


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


def unicode_field(tag, header_text, utf8):
    return tag + u16(5 + len(utf8)) + b"\x01" + u32(zlib.crc32(header_text)) + utf8


def raw_archive(members, comment=b"", zip64_end=False, junk_after_member=None, order=None):
    """An archive written field by field, for layouts that zipfile does not make. Each member is
    a dict: name, data, and optionally method (0 or 8), descriptor (None, 12, 16, 20 or 24 bytes),
    zip64 (the fields of the central header that go to a ZIP64 field: "size", "csize",
    "offset"), zip64_local (ZIP64 sizes in the local header), local_extra, central_extra,
    comment, flags. `order` is the order of the central headers (file order by default)."""
    out = bytearray()
    centrals = []
    for m in members:
        method = m.get("method", 8)
        data = m["data"]
        packed = data if method == 0 else zlib.compress(data, 9)[2:-4]
        crc = zlib.crc32(data)
        descriptor = m.get("descriptor")
        flags = m.get("flags", 0) | (0x08 if descriptor else 0)
        offset = len(out)
        local_extra = m.get("local_extra", b"")
        if m.get("zip64_local"):
            local_extra = u16(1) + u16(16) + u64(len(data)) + u64(len(packed)) + local_extra
        if descriptor:
            local_values = u32(0) + u32(0) + u32(0)
        elif m.get("zip64_local"):
            local_values = u32(crc) + u32(0xFFFFFFFF) + u32(0xFFFFFFFF)
        else:
            local_values = u32(crc) + u32(len(packed)) + u32(len(data))
        time, date = m.get("time", 0x6000), m.get("date", 0x1CE1)
        out += (u32(0x04034B50) + u16(45 if m.get("zip64_local") else 20) + u16(flags) + u16(method) +
                u16(time) + u16(date) + local_values + u16(len(m["name"])) + u16(len(local_extra)) +
                m["name"] + local_extra + packed)
        if descriptor:
            signed = descriptor in (16, 24)
            wide = descriptor >= 20
            out += (u32(0x08074B50) if signed else b"") + u32(crc)
            out += (u64(len(packed)) + u64(len(data))) if wide else (u32(len(packed)) + u32(len(data)))
        if junk_after_member == len(centrals):
            out += b"junk"
        wide_fields = m.get("zip64", ())
        zip64 = b""
        if "size" in wide_fields:
            zip64 += u64(len(data))
        if "csize" in wide_fields:
            zip64 += u64(len(packed))
        if "offset" in wide_fields:
            zip64 += u64(offset)
        central_extra = (u16(1) + u16(len(zip64)) + zip64 if zip64 else b"") + m.get("central_extra", b"")
        member_comment = m.get("comment", b"")
        centrals.append(
            u32(0x02014B50) + u16(0x031E) + u16(45 if zip64 else 20) + u16(flags) + u16(method) +
            u16(time) + u16(date) + u32(crc) +
            u32(0xFFFFFFFF if "csize" in wide_fields else len(packed)) +
            u32(0xFFFFFFFF if "size" in wide_fields else len(data)) +
            u16(len(m["name"])) + u16(len(central_extra)) + u16(len(member_comment)) + u16(0) + u16(0) +
            u32(0x81A40000) + u32(0xFFFFFFFF if "offset" in wide_fields else offset) +
            m["name"] + central_extra + member_comment)
    directory_offset = len(out)
    for index in (order if order is not None else range(len(centrals))):
        out += centrals[index]
    directory_size = len(out) - directory_offset
    count = len(centrals)
    if zip64_end:
        zip64_end_offset = len(out)
        out += (u32(0x06064B50) + u64(44) + u16(45) + u16(45) + u32(0) + u32(0) + u64(count) + u64(count) +
                u64(directory_size) + u64(directory_offset))
        out += u32(0x07064B50) + u32(0) + u64(zip64_end_offset) + u32(1)
        out += (u32(0x06054B50) + u16(0) + u16(0) + u16(0xFFFF) + u16(0xFFFF) + u32(0xFFFFFFFF) +
                u32(0xFFFFFFFF) + u16(len(comment)) + comment)
    else:
        out += (u32(0x06054B50) + u16(0) + u16(0) + u16(count) + u16(count) + u32(directory_size) +
                u32(directory_offset) + u16(len(comment)) + comment)
    return bytes(out)


def raw_seeds():
    a = {"name": b"A.TXT", "data": TEXT}
    b = {"name": b"B.TXT", "data": b"b" * 50, "method": 0}
    c = {"name": b"C.TXT", "data": b"the last one\r\n"}
    for size in (12, 16, 20, 24):
        yield "raw-descriptor-%d.zip" % size, raw_archive([dict(a, descriptor=size), dict(b, descriptor=size), c])
    yield "raw-zip64-all.zip", raw_archive(
        [dict(a, zip64=("size", "csize", "offset"), zip64_local=True),
         dict(b, zip64=("size", "csize", "offset"), zip64_local=True), c], zip64_end=True, comment=BOARD_ART)
    yield "raw-zip64-offset.zip", raw_archive([a, dict(b, zip64=("offset",)), dict(c, zip64=("offset",))])
    yield "raw-zip64-end.zip", raw_archive([a, b], zip64_end=True)
    yield "raw-zip64-descriptor.zip", raw_archive(
        [dict(a, zip64_local=True, descriptor=24, zip64=("size", "csize")), b, c], zip64_end=True)
    yield "raw-reversed-directory.zip", raw_archive([a, b, c], order=[2, 1, 0])
    yield "raw-unicode-fields.zip", raw_archive([dict(
        a, name=b"caf\x82.txt",
        local_extra=unicode_field(b"up", b"caf\x82.txt", "caf\u00e9.txt".encode()),
        central_extra=unicode_field(b"up", b"caf\x82.txt", "caf\u00e9.txt".encode()) +
        unicode_field(b"uc", b"a comment", b"a comment"),
        comment=b"a comment"), b])
    timestamp = b"UT" + u16(5) + b"\x01" + u32(784000000)
    yield "raw-timestamps.zip", raw_archive([dict(a, local_extra=timestamp, central_extra=timestamp), c])
    yield "raw-extra-padding.zip", raw_archive([dict(a, local_extra=b"\xfe\xca\x00\x00\x00\x00"), c])
    yield "raw-utf8-flag.zip", raw_archive([dict(a, name="h\u00e9.txt".encode(), flags=0x800), c])
    yield "raw-encrypted-flag.zip", raw_archive([dict(b, flags=1), c])
    yield "raw-replace-middle.zip", raw_archive(
        [a, {"name": b"TVX04217.TXT", "data": b"older publicity\r\n" + bytes(60)}, dict(b, descriptor=16),
         dict(c, zip64=("offset",))], comment=BOARD_ART)
    yield "raw-stray-bytes.zip", raw_archive([a, b, c], junk_after_member=1)
    yield "raw-long-name.zip", raw_archive([dict(a, name=b"N" * 300), c])
    yield "raw-empty-data.zip", raw_archive([{"name": b"EMPTY", "data": b"", "method": 0}, c])
    # Past 64 KiB of members pkzip no longer reads every member's data: a large member in the
    # middle, which an update of its name moves the others over.
    noise = bytes((i * 2654435761 >> 13) & 0xFF for i in range(70000))
    yield "raw-large-middle-member.zip", raw_archive(
        [a, {"name": b"GAME.EXE", "data": noise, "method": 0}, dict(b, descriptor=12), c])
    yield "raw-longest-comment.zip", raw_archive([a], comment=bytes(i % 251 for i in range(65535)).replace(
        b"PK", b"pk"))


def python_seeds():
    stamped_comment = BOARD_ART
    yield "empty.zip", archive([])
    yield "empty-with-comment.zip", archive([], comment=BOARD_ART)
    yield "one-stored.zip", archive([("README.TXT", TEXT)], method=zipfile.ZIP_STORED)
    yield "one-deflated.zip", archive([("README.TXT", TEXT)])
    yield "zero-bytes.zip", archive([("EMPTY.TXT", b"")], method=zipfile.ZIP_STORED)
    yield "comment.zip", archive([("FILE_ID.DIZ", b"A game\r\n")], comment=stamped_comment)
    yield "descriptors.zip", archive([("A.TXT", TEXT), ("B.TXT", b"b" * 40)], stream=True)
    yield "descriptors-stored.zip", archive([("A.TXT", TEXT)], method=zipfile.ZIP_STORED, stream=True)
    yield "zip64.zip", zip64_archive()
    yield "many-members.zip", archive([("F%03d.TXT" % i, b"%d\r\n" % i) for i in range(40)],
                                      method=zipfile.ZIP_STORED)
    yield "folders.zip", archive([("GAME/", b""), ("GAME/RUN.EXE", b"MZ" + bytes(20))])
    yield "case-twins.zip", archive([("readme.txt", b"a"), ("README.TXT", b"b")], method=zipfile.ZIP_STORED)
    yield "publicity-name.zip", archive([("TVX04217.TXT", b"old publicity\r\n")])
    yield "unicode-name.zip", archive([("h\u00e9llo.txt", b"utf-8 flag")])
    # An end record inside the comment: which of the two archives is meant is unclear.
    inner = archive([], comment=b"")
    yield "end-record-in-comment.zip", archive([("A.TXT", b"a")], comment=inner)

    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        info = zipfile.ZipInfo("NOTE.TXT", date_time=(2003, 3, 3, 3, 3, 4))
        info.comment = b"a member comment"
        info.extra = b"\xfe\xca\x04\x00abcd"  # a field that no reader knows
        z.writestr(info, TEXT)
    yield "member-comment-extra.zip", out.getvalue()

    # As transfers leave uploads: XMODEM's Ctrl-Z to its block, a pipe's zeros to its record; a
    # stub put before the archive without adjusting its offsets.
    one = archive([("README.TXT", TEXT)], comment=BOARD_ART)
    yield "xmodem-padding.zip", one + b"\x1a" * (128 - len(one) % 128)
    yield "pipe-padding.zip", one + bytes(10240 - len(one) % 10240)
    yield "unadjusted-stub.zip", b"MZ stub " * 8 + one


def info_zip_seeds(work):
    """Archives of Info-ZIP zip: extended timestamps, Unix fields, streams with ZIP64."""
    if shutil.which("zip") is None:
        return
    with open(os.path.join(work, "readme.txt"), "wb") as f:
        f.write(TEXT)
    with open(os.path.join(work, "caf\u00e9.txt"), "wb") as f:
        f.write(b"unicode path field")
    os.utime(os.path.join(work, "readme.txt"), (784000000, 784000000))
    runs = {
        "infozip-plain.zip": (["zip", "-q", "plain.zip", "readme.txt"], None),
        "infozip-no-extra.zip": (["zip", "-q", "-X", "noextra.zip", "readme.txt"], None),
        "infozip-unicode.zip": (["zip", "-q", "unicode.zip", "caf\u00e9.txt"], None),
        "infozip-stream.zip": (["zip", "-q", "-", "-"], TEXT),
    }
    for seed, (command, stdin) in runs.items():
        result = subprocess.run(command, cwd=work, input=stdin, capture_output=True)
        if result.returncode != 0:
            continue
        if command[2] == "-":
            yield seed, result.stdout
        else:
            path = os.path.join(work, command[-2])
            with open(path, "rb") as f:
                yield seed, f.read()
            os.remove(path)
    # A self-extractor's stub and a split archive's one-part marker, the offsets counting them.
    for seed, prefix in (("infozip-sfx.zip", b"MZ\x90\x00 self-extractor " * 4),
                         ("infozip-marker.zip", b"PK\x07\x08")):
        result = subprocess.run(["zip", "-q", "-X", "prefixed.zip", "readme.txt"], cwd=work)
        if result.returncode != 0:
            continue
        path = os.path.join(work, "prefixed.zip")
        with open(path, "rb") as f:
            plain = f.read()
        with open(path, "wb") as f:
            f.write(prefix + plain)
        if subprocess.run(["zip", "-q", "-A", "prefixed.zip"], cwd=work).returncode == 0:
            with open(path, "rb") as f:
                yield seed, f.read()
        os.remove(path)
    result = subprocess.run(["zip", "-q", "-z", "commented.zip", "readme.txt"], cwd=work,
                            input=b"comment of the board\n.\n", capture_output=True)
    if result.returncode == 0:
        with open(os.path.join(work, "commented.zip"), "rb") as f:
            yield "infozip-comment.zip", f.read()


# Control bytes of pkzip_journal_fuzz: update (0 add and comment, 1 add, 2 comment, 3 replace,
# 4 delete), scene (0 fail, 1 stop, 2 journal, +8 the update again instead of -t), the change,
# a second fault, how much of a stopped write is done, which member, the archive's state and the
# journal's change.
JOURNAL_CONTROLS = [
    bytes([0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]),
    bytes([1, 1, 9, 0, 128, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]),
    bytes([3, 0x21, 12, 0, 200, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]),
    bytes([4, 0, 7, 3, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]),
    bytes([2, 9, 4, 0, 64, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0]),
    bytes([0, 2, 0, 0, 0, 0, 2, 40, 0, 0, 0, 0, 0, 0, 0, 0]),
    bytes([3, 2, 0, 0, 0, 0, 3, 7, 0, 0, 60, 0, 0x83, 2, 0, 1]),
    bytes([1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 99, 0, 0x81, 5, 0, 0]),
    # a missing archive made (+0x20: without unnamed files), a file left alone (link, hard
    # link, read-only, the archive added to itself)
    bytes([0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xc0, 0]),
    bytes([1, 1, 5, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xe0, 0]),
    bytes([0, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xe0, 0]),
    bytes([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0]),
    bytes([0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x82, 0]),
    bytes([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x84, 0]),
    bytes([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x86, 0]),
    # the run's add and the comment after it (0x40): a fault or a kill at a change of either
    # (then -t, or +8 the comment again), the add's record changed (a byte, a field, cut, junk,
    # the archive rewritten or forged, +0x80 its CRC-32 made right; a link, a FIFO, a second
    # name in its place), the record met by an add, an add with a record, a delete or -t
    bytes([0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0]),
    bytes([0, 0x11, 9, 0, 90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0]),
    bytes([0, 0x09, 14, 0, 30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0]),
    bytes([0, 0x20, 11, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0]),
    bytes([0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0x88, 3, 0x40, 1]),
    bytes([0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 4, 0x40, 0xff]),
    bytes([0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 30, 0, 0x03, 0, 0x40, 0]),
    bytes([0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0x05, 3, 0x40, 7]),
    bytes([0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x06, 3, 0x40, 0]),
    bytes([0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07, 2, 0x40, 0]),
    bytes([0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x40, 0]),
    bytes([0, 0x13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0x40, 0]),
    bytes([0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0x40, 0]),
]


# tulvexa_readers_fuzz reads each input as items, a DOS name, host names split at "/" and as
# TULVEXA.CNF.
READER_SEEDS = {
    "config.cnf": b"C:\\PCB\\MAIN\\REF.ZIP\r\n\"c:\\pcb\\gen\\pub.txt\"\r\n\x1aafter",
    "config-one-entry.cnf": b"  \"d:\\ref.zip\" , \tpub\x00lic\n\r.txt",
    "host-names": "readme.txt/README.TXT/Long File Name.txt/caf\u00e9.zip/.hidden/CON/con.txt/"
                  "a~1.txt/ABCDEFGHIJ.ZIP/ABCDEFGHIK.ZIP/x.y.z/\u00ff\u00e0.tar.gz".encode(),
    "pattern": b"d:\\upload\\*.zip",
    "dots": b"C:..\\.\\GAMES\\DOOM.WAD\\",
    "long-item.cnf": b"A" * 32768 + b",B\r\n",
}


def main():
    if len(sys.argv) not in (2, 3, 4):
        sys.exit(__doc__)
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        seeds = list(python_seeds()) + list(raw_seeds()) + list(info_zip_seeds(work))
    for name, data in seeds:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    print("%d seed archives in %s" % (len(seeds), folder))
    if len(sys.argv) >= 3:
        journal_folder = sys.argv[2]
        os.makedirs(journal_folder, exist_ok=True)
        for name, data in seeds:
            for i, control in enumerate(JOURNAL_CONTROLS):
                with open(os.path.join(journal_folder, "%s.%d" % (name, i)), "wb") as f:
                    f.write(control + data)
        print("%d journal seeds in %s" % (len(seeds) * len(JOURNAL_CONTROLS), journal_folder))
    if len(sys.argv) == 4:
        readers_folder = sys.argv[3]
        os.makedirs(readers_folder, exist_ok=True)
        for name, data in READER_SEEDS.items():
            with open(os.path.join(readers_folder, name), "wb") as f:
                f.write(data)
        print("%d reader seeds in %s" % (len(READER_SEEDS), readers_folder))


if __name__ == "__main__":
    main()
