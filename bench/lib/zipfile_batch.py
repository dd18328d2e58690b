"""A whole stamping run in one Python process, the floor that the whole-run benchmarks hold
tulvexa against: zipfile_batch.py MODE UPLOADS PUBLICITY COMMENT REFERENCE

MODE: fsync (each stamped archive synced before the next, its date included) or plain (no sync).
For every *.zip of UPLOADS (any case), in name order: its 77-byte tail window (the 79th last to
the 3rd last byte) against REFERENCE's; a stamped archive is skipped. Otherwise, in place: the
publicity appended as a new member under a random 8.3 name, padded with 0 to 77 zero bytes
(zipfile writes it over the old central directory, then the new directory), the comment set,
the date put back, and in fsync mode the archive synced. It is not crash-safe: a power cut in
the middle leaves the archive torn, which tulvexa's journal prevents. One line per archive:
"* Skip NAME" or "* Stamp NAME... Ok!" (or "Failed!", status 1).
"""
import os
import random
import sys
import zipfile

mode, uploads, publicity, comment_file, reference = sys.argv[1:6]
if mode not in ("fsync", "plain"):
    sys.exit("zipfile_batch.py: MODE is fsync or plain")
sync = mode == "fsync"
with open(publicity, "rb") as f:
    text = f.read()
with open(comment_file, "rb") as f:
    comment = f.read()
ext = publicity.rsplit(".", 1)[-1][-3:].upper()
with open(reference, "rb") as f:
    f.seek(-79, os.SEEK_END)
    window = f.read(77)
letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
status = 0
out = []
for entry in sorted(os.scandir(uploads), key=lambda e: e.name):
    if not entry.name.lower().endswith(".zip") or not entry.is_file(follow_symlinks=False):
        continue
    st = entry.stat(follow_symlinks=False)
    with open(entry.path, "r+b") as f:
        if st.st_size >= 79:
            f.seek(st.st_size - 79)
            if f.read(77) == window:
                out.append(f"* Skip {entry.name}\n")
                continue
        name = "".join(random.choice(letters) for _ in range(8)) + "." + ext
        try:
            with zipfile.ZipFile(f, "a", zipfile.ZIP_DEFLATED) as z:
                z.writestr(name, text + bytes(random.randrange(78)))
                z.comment = comment
            f.flush()
            os.utime(f.fileno(), ns=(st.st_atime_ns, st.st_mtime_ns))
            if sync:
                os.fsync(f.fileno())
            result = "Ok!"
        except (OSError, zipfile.BadZipFile):
            result, status = "Failed!", 1
    out.append(f"* Stamp {entry.name}... {result}\n")
sys.stdout.write("".join(out))
sys.exit(status)
