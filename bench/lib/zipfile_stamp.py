"""One stamp through Python's zipfile in append mode: zipfile_stamp.py ARCHIVE COPY COMMENT-FILE.
Append mode writes the new member over the old central directory, then a new directory and
end record: the archive keeps its inode. The date is put back at the end."""
import os
import sys
import zipfile

archive, copy, comment_file = sys.argv[1:4]
before = os.stat(archive)
with open(comment_file, "rb") as f:
    comment = f.read()
with zipfile.ZipFile(archive, "a", zipfile.ZIP_DEFLATED) as z:
    z.write(copy, os.path.basename(copy))
    z.comment = comment
os.utime(archive, ns=(before.st_atime_ns, before.st_mtime_ns))
