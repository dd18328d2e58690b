"""pkzip as a black box: archives made by other tools, stamped with the two command lines of a run
(add a file keeping the date, then set the comment from standard input keeping the date), and
checked with unzip -t and Python's zipfile."""
import io
import os
import random
import shutil
import struct
import subprocess
import tempfile
import unittest
import zipfile
from pathlib import Path

LIBEXEC = Path(os.environ.get("TULVEXA_LIBEXEC",
                              Path(__file__).resolve().parents[2] / "build/libexec/tulvexa"))
PKZIP = LIBEXEC / "pkzip"
OLD_DATE = 946684800  # 2000-01-01

# Code page 850 art with ANSI colour codes and CR LF line ends; the Ctrl-Z ends the text file.
ART = (b"\x1b[1;33m\xc9\xcd\xcd\xcd\xcd\xbb\r\n\xba \x1b[36mBBS\x1b[33m \xba \x82t\x82\r\n"
       b"\xc8\xcd\xcd\xcd\xcd\xbc\x1b[0m\r\n")
COMMENT_FILE = ART + b"\x1a" + b"what follows the Ctrl-Z is not the comment"
PUBLICITY = b"Downloaded from TULVEXA BBS.\r\n" + b"\0" * 40


class Unseekable(io.RawIOBase):
    """A stream that zipfile cannot seek in, so it writes data descriptors."""

    def __init__(self, target):
        self.target = target

    def writable(self):
        return True

    def write(self, b):
        return self.target.write(b)


def tool(name):
    return shutil.which(name) is not None


def local_records(path):
    """Each member's bytes from its local header to the next record, by name."""
    data = path.read_bytes()
    with zipfile.ZipFile(path) as archive:
        infos = sorted(archive.infolist(), key=lambda i: i.header_offset)
        end = archive.start_dir
    records = {}
    for info, following in zip(infos, infos[1:] + [None]):
        stop = following.header_offset if following else end
        records[info.filename] = data[info.header_offset:stop]
    return records


class Pkzip(unittest.TestCase):
    def setUp(self):
        if not PKZIP.exists():
            self.skipTest(f"{PKZIP} is not built")
        self.root = Path(tempfile.mkdtemp(prefix="tulvexa-pkzip-"))
        self.d = self.root / "D"
        self.upload = self.d / "UPLOAD"
        self.upload.mkdir(parents=True)
        self.work = self.root / "C"
        self.work.mkdir()
        (self.work / "Q7ZK03LB.TXT").write_bytes(PUBLICITY)
        (self.work / "KELVADRO.TXT").write_bytes(COMMENT_FILE)

    def tearDown(self):
        if hasattr(self, "root"):
            shutil.rmtree(self.root, ignore_errors=True)

    def pkzip(self, *words, stdin=b""):
        env = dict(os.environ, DOS_DRIVES=f"C={self.work};D={self.d}")
        done = subprocess.run([str(PKZIP), *words], input=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, cwd=self.work, env=env, timeout=60)
        if done.returncode == 0:
            self.assertEqual(done.stderr, b"")  # failures only go to standard error
        else:
            self.assertTrue(done.stderr.endswith(b"\r\n"), done.stderr)
        return done.returncode, done.stdout, done.stderr

    def stamp(self, name):
        """The two command lines of a run."""
        status, out, err = self.pkzip("-k", f"D:\\UPLOAD\\{name}", "Q7ZK03LB.TXT")
        self.assertEqual(status, 0, err)
        status, out, err = self.pkzip("-k", f"D:\\UPLOAD\\{name}", "-z", stdin=COMMENT_FILE)
        self.assertEqual(status, 0, err)

    def check_stamped(self, path, before):
        """The archive holds its old members unchanged, the new one, and the comment."""
        self.assertEqual(os.stat(path).st_mtime, OLD_DATE)
        subprocess.run(["unzip", "-tq", str(path)], check=True, stdout=subprocess.DEVNULL)
        with zipfile.ZipFile(path) as archive:
            self.assertIsNone(archive.testzip())
            self.assertEqual(archive.comment, ART)
            self.assertEqual(archive.read("Q7ZK03LB.TXT"), PUBLICITY)
            names = archive.namelist()
        self.assertEqual(len(names), len(before) + 1)
        after = local_records(path)
        for name, record in before.items():
            self.assertEqual(after[name], record, name)
        self.assertEqual(path.read_bytes()[-len(ART):], ART)
        self.assertEqual(sorted(p.name for p in self.upload.iterdir()), [path.name])

    def producers(self):
        """(name, how to make it) for archives of the tools that uploads come from."""
        src = self.root / "src"
        src.mkdir(exist_ok=True)
        (src / "readme.txt").write_bytes(b"read me\r\n" * 200)
        (src / "data.bin").write_bytes(random.Random(5).randbytes(3000))

        def info_zip(path, *options):
            subprocess.run(["zip", "-q", "-X", *options, str(path), "readme.txt", "data.bin"],
                           cwd=src, check=True)

        def commented(path):
            info_zip(path)
            subprocess.run(["zip", "-q", "-z", str(path)], input=b"an old comment\n", check=True,
                           stdout=subprocess.DEVNULL)

        def python_streamed_zip64(path):
            with open(path, "wb") as raw:
                with zipfile.ZipFile(Unseekable(raw), "w", zipfile.ZIP_DEFLATED) as archive:
                    for name in ("readme.txt", "data.bin"):
                        with archive.open(name, "w", force_zip64=True) as member:
                            member.write((src / name).read_bytes())

        def python_zip64_records(path):
            # Small limits make zipfile write ZIP64 extra fields and end records for everything.
            saved = zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT
            zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = 1, 1
            try:
                with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
                    archive.writestr("readme.txt", (src / "readme.txt").read_bytes())
                    archive.writestr("data.bin", (src / "data.bin").read_bytes())
                    archive.comment = b"zip64 comment"
            finally:
                zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = saved

        def seven_zip(path):
            subprocess.run(["7zz", "a", "-tzip", "-bso0", "-bsp0", str(path), "readme.txt",
                            "data.bin"], cwd=src, check=True)

        def many_members(path):
            with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
                for i in range(1500):
                    archive.writestr(f"member{i:04}.txt", f"member {i}\r\n" * (i % 7))

        cases = [("IZDEFL.ZIP", info_zip, "zip"), ("IZSTORE.ZIP", lambda p: info_zip(p, "-0"), "zip"),
                 ("IZCMT.ZIP", commented, "zip"), ("PYSTREAM.ZIP", python_streamed_zip64, None),
                 ("PYZIP64.ZIP", python_zip64_records, None), ("SEVEN.ZIP", seven_zip, "7zz"),
                 ("MANY.ZIP", many_members, None)]
        return [(name, make) for name, make, needs in cases if needs is None or tool(needs)]

    def test_archives_of_other_tools_are_stamped(self):
        for name, make in self.producers():
            with self.subTest(archive=name):
                path = self.upload / name
                make(path)
                os.utime(path, (OLD_DATE, OLD_DATE))
                before = local_records(path)
                self.stamp(name)
                self.check_stamped(path, before)
                path.unlink()

    def test_a_second_stamp_replaces_the_member_and_the_comment(self):
        path = self.upload / "TWICE.ZIP"
        with zipfile.ZipFile(path, "w") as archive:
            archive.writestr("readme.txt", b"read me")
        os.utime(path, (OLD_DATE, OLD_DATE))
        before = local_records(path)
        self.stamp("TWICE.ZIP")
        self.stamp("TWICE.ZIP")
        self.check_stamped(path, before)

    def test_files_that_are_no_archives_are_refused_unchanged(self):
        archive = io.BytesIO()
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("a.txt", b"a" * 500)
        whole = archive.getvalue()
        cases = {"EMPTY.ZIP": b"", "FOUR.ZIP": b"PK\x03\x04",
                 "RANDOM.ZIP": random.Random(9).randbytes(5000), "CUT.ZIP": whole[:-10]}
        for name, data in cases.items():
            with self.subTest(archive=name):
                path = self.upload / name
                path.write_bytes(data)
                status, out, err = self.pkzip("-k", f"D:\\UPLOAD\\{name}", "Q7ZK03LB.TXT")
                self.assertNotEqual(status, 0)
                self.assertIn(b"refused", err)
                self.assertEqual(out, b"")
                status, out, err = self.pkzip("-k", f"D:\\UPLOAD\\{name}", "-z",
                                              stdin=COMMENT_FILE)
                self.assertNotEqual(status, 0)
                self.assertEqual(path.read_bytes(), data)
        self.assertEqual(sorted(p.name for p in self.upload.iterdir()), sorted(cases))

    def test_a_read_only_archive_is_refused_unchanged(self):
        path = self.upload / "RO.ZIP"
        with zipfile.ZipFile(path, "w") as archive:
            archive.writestr("readme.txt", b"read me")
        data = path.read_bytes()
        path.chmod(0o444)
        status, out, err = self.pkzip("-k", "D:\\UPLOAD\\RO.ZIP", "Q7ZK03LB.TXT")
        self.assertEqual(status, 3)
        self.assertEqual(err, b"pkzip: D:\\UPLOAD\\RO.ZIP: the archive is read-only\r\n")
        self.assertEqual(out, b"")
        self.assertEqual(path.read_bytes(), data)


if __name__ == "__main__":
    unittest.main()
