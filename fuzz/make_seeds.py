#!/usr/bin/env python3
"""Writes the seed archives of pkzip_update_fuzz into a folder: tiny archives of the kinds that
uploads are (stored and deflated members, comments, data descriptors, ZIP64 records, Unicode
names, many members, folders, members with comments and extra fields), made with Python's zipfile
and, where it is installed, Info-ZIP zip. Nothing here is kept in the repository: scripts/fuzz
makes them afresh at every run.

usage: make_seeds.py FOLDER
"""
import io
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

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
    result = subprocess.run(["zip", "-q", "-z", "commented.zip", "readme.txt"], cwd=work,
                            input=b"comment of the board\n.\n", capture_output=True)
    if result.returncode == 0:
        with open(os.path.join(work, "commented.zip"), "rb") as f:
            yield "infozip-comment.zip", f.read()


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        seeds = list(python_seeds()) + list(info_zip_seeds(work))
    for name, data in seeds:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    print("%d seed archives in %s" % (len(seeds), folder))


if __name__ == "__main__":
    main()
