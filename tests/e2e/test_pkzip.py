"""pkzip as a black box: archives made by other tools, stamped with the two command lines of a run
(add a file keeping the date, then set the comment from standard input keeping the date), and
checked with unzip -t and Python's zipfile."""
import calendar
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

from board import Unseekable, junk_uploads

LIBEXEC = Path(os.environ.get("TULVEXA_LIBEXEC",
                              Path(__file__).resolve().parents[2] / "build/libexec/tulvexa"))
PKZIP = LIBEXEC / "pkzip"
OLD_DATE = 946684800  # 2000-01-01

# Code page 850 art with ANSI colour codes and CR LF line ends; the Ctrl-Z ends the text file.
ART = (b"\x1b[1;33m\xc9\xcd\xcd\xcd\xcd\xbb\r\n\xba \x1b[36mBBS\x1b[33m \xba \x82t\x82\r\n"
       b"\xc8\xcd\xcd\xcd\xcd\xbc\x1b[0m\r\n")
COMMENT_FILE = ART + b"\x1a" + b"what follows the Ctrl-Z is not the comment"
PUBLICITY = b"Downloaded from TULVEXA BBS.\r\n" + b"\0" * 40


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

    def pkzip(self, *words, stdin=b"", **extra_env):
        env = dict(os.environ, DOS_DRIVES=f"C={self.work};D={self.d}", **extra_env)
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
        cases = junk_uploads(whole)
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

    def test_a_run_takes_back_the_member_it_added_and_settles(self):
        path = self.upload / "FILE.ZIP"
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
            archive.writestr("readme.txt", b"read me" * 50)
            archive.comment = b"their words"
        os.utime(path, (OLD_DATE, OLD_DATE))
        before = path.read_bytes()
        status, out, err = self.pkzip("-k", "D:\\UPLOAD\\FILE.ZIP", "Q7ZK03LB.TXT")
        self.assertEqual(status, 0, err)
        status, out, err = self.pkzip("-d", "-k", "D:\\UPLOAD\\FILE.ZIP", "Q7ZK03LB.TXT")
        self.assertEqual((status, out, err),
                         (0, b"pkzip: D:\\UPLOAD\\FILE.ZIP: deleted Q7ZK03LB.TXT\r\n", b""))
        self.assertEqual(path.read_bytes(), before)
        self.assertEqual(os.stat(path).st_mtime, OLD_DATE)
        status, out, err = self.pkzip("-d", "-k", "D:\\UPLOAD\\FILE.ZIP", "Q7ZK03LB.TXT")
        self.assertEqual((status, out), (3, b""))
        self.assertEqual(err, b"pkzip: D:\\UPLOAD\\FILE.ZIP: no member is named Q7ZK03LB.TXT; "
                              b"the file is unchanged\r\n")
        status, out, err = self.pkzip("-t", "D:\\UPLOAD\\FILE.ZIP")
        self.assertEqual((status, out, err),
                         (0, b"pkzip: D:\\UPLOAD\\FILE.ZIP: the archive is sound\r\n", b""))
        self.assertEqual(path.read_bytes(), before)

    def test_a_journal_that_is_not_this_archives_changes_nothing(self):
        path = self.upload / "FILE.ZIP"
        with zipfile.ZipFile(path, "w") as archive:
            archive.writestr("readme.txt", b"read me")
        before = path.read_bytes()
        journal = self.upload / ".FILE.ZIP.pkzip-undo"
        for planted in (b"PKZUNDO1" + struct.pack("<QQQ", os.stat(path).st_ino, 10, 0) + b"x" * 40,
                        b"PKZUNDO2" + b"\0" * 100, b"restore me"):
            with self.subTest(planted=planted[:8]):
                journal.write_bytes(planted)
                status, out, err = self.pkzip("-t", "D:\\UPLOAD\\FILE.ZIP")
                self.assertEqual((status, err), (0, b""))
                self.assertTrue(out.endswith(b"pkzip: D:\\UPLOAD\\FILE.ZIP: the archive is sound\r\n"))
                self.assertNotIn(b"rolled back", out)
                self.assertEqual(path.read_bytes(), before)
                self.assertFalse(journal.exists())

    def test_links_and_an_archive_still_being_written_are_refused_unchanged(self):
        path = self.upload / "FILE.ZIP"
        with zipfile.ZipFile(path, "w") as archive:
            archive.writestr("readme.txt", b"read me")
        before = path.read_bytes()
        (self.upload / "LINK.ZIP").symlink_to(path)
        os.link(path, self.upload / "TWIN.ZIP")
        for name, why in (("LINK.ZIP", b"it is a symbolic link"),
                          ("TWIN.ZIP", b"it has other names (hard links)")):
            with self.subTest(name=name):
                status, out, err = self.pkzip("-k", f"D:\\UPLOAD\\{name}", "Q7ZK03LB.TXT")
                self.assertEqual((status, out), (2, b""))
                self.assertEqual(err, b"pkzip: D:\\UPLOAD\\" + name.encode() + b": refused: " +
                                 why + b"; the file is unchanged\r\n")
        os.remove(self.upload / "LINK.ZIP")
        os.remove(self.upload / "TWIN.ZIP")
        self.assertEqual(path.read_bytes(), before)

        # An upload that another process still writes, then the same once it is done.
        writer = subprocess.Popen(["python3", "-c", "import sys; f = open(sys.argv[1], 'ab'); "
                                   "print('open', flush=True); sys.stdin.read()", str(path)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertEqual(writer.stdout.readline(), b"open\n")
            status, out, err = self.pkzip("-k", "D:\\UPLOAD\\FILE.ZIP", "Q7ZK03LB.TXT")
            self.assertEqual((status, out), (6, b""))
            self.assertEqual(err, b"pkzip: D:\\UPLOAD\\FILE.ZIP: refused: it is still being "
                                  b"written; the file is unchanged\r\n")
            self.assertEqual(path.read_bytes(), before)
        finally:
            writer.stdin.close()
            writer.wait(timeout=30)
            writer.stdout.close()
        self.stamp("FILE.ZIP")
        with zipfile.ZipFile(path) as archive:
            self.assertEqual(archive.read("Q7ZK03LB.TXT"), PUBLICITY)

    def test_member_dates_read_back_as_the_files_times_dos_can_hold(self):
        """A DOS date holds 1980 to 2107 in steps of two seconds: zipfile and zipinfo read each
        added file's time back rounded down to even seconds, and a time outside those years as
        the nearest end of them."""
        cases = [  # file, its modification time (UTC), the time read back
            ("EPOCH.TXT", (1980, 1, 1, 0, 0, 0), (1980, 1, 1, 0, 0, 0)),
            ("ODD.TXT", (2024, 2, 29, 23, 59, 59), (2024, 2, 29, 23, 59, 58)),
            ("EVEN.TXT", (2038, 1, 19, 3, 14, 8), (2038, 1, 19, 3, 14, 8)),
            ("LAST.TXT", (2107, 12, 31, 23, 59, 59), (2107, 12, 31, 23, 59, 58)),
            ("LATER.TXT", (2150, 6, 1, 12, 0, 0), (2107, 12, 31, 23, 59, 58)),
            ("BEFORE.TXT", (1979, 12, 31, 23, 59, 59), (1980, 1, 1, 0, 0, 0)),
            ("UNIX.TXT", (1970, 1, 1, 0, 0, 0), (1980, 1, 1, 0, 0, 0)),
        ]
        for name, written, _ in cases:
            path = self.work / name
            path.write_bytes(name.encode())
            seconds = calendar.timegm(written + (0, 0, 0))
            os.utime(path, (seconds, seconds))
        status, out, err = self.pkzip("D:\\UPLOAD\\DATES.ZIP", *(c[0] for c in cases), TZ="UTC")
        self.assertEqual(status, 0, err)
        archive_path = self.upload / "DATES.ZIP"
        with zipfile.ZipFile(archive_path) as archive:
            read_back = {info.filename: info.date_time for info in archive.infolist()}
        self.assertEqual(read_back, {name: back for name, _, back in cases})
        if tool("zipinfo"):
            listing = subprocess.run(["zipinfo", "-T", "-s", str(archive_path)], check=True,
                                     stdout=subprocess.PIPE, env=dict(os.environ, TZ="UTC"))
            shown = {}
            for line in listing.stdout.decode().splitlines():
                words = line.split()
                if words and words[-1] in read_back:
                    shown[words[-1]] = words[-2]  # yyyymmdd.hhmmss
            self.assertEqual(shown, {name: "%04d%02d%02d.%02d%02d%02d" % back
                                     for name, _, back in cases})


if __name__ == "__main__":
    unittest.main()
