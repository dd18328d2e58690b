"""Runs that no one watches (cron, a timer, an upload hook): given the folder or the archive,
every outcome but a clean run is one English line on standard error with its reason and its exit
status, and a line in the log."""
import fcntl
import os
import re
import shutil
import subprocess
import unittest
import zipfile

from board import BIN, LIBEXEC, Board, check_archive

LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d \[[0-9a-f]{8}\] (.*)$")


class Unattended(unittest.TestCase):
    def setUp(self):
        self.board = Board()
        self.addCleanup(self.board.cleanup)
        self.log = self.board.root / "stamp.log"

    def tulvexa(self, *arguments, env=None, **extra):
        """A run as cron makes it: standard input null, the log kept; (status, out, err lines)."""
        done = subprocess.run([str(BIN), "--log", str(self.log), *arguments],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, cwd=self.board.work,
                              env=env if env is not None else self.board.env(**extra), timeout=120)
        return done.returncode, done.stdout, done.stderr.decode().splitlines()

    def logged(self):
        if not self.log.exists():
            return []
        lines = self.log.read_text(encoding="utf-8").splitlines()
        for line in lines:
            self.assertRegex(line, LOG_LINE)
        return [LOG_LINE.match(line).group(1) for line in lines]

    def assert_one_line(self, err, status, *words):
        """One line on standard error: tulvexa's, with its exit status and the reason's words."""
        self.assertEqual(len(err), 1, err)
        self.assertTrue(err[0].startswith("tulvexa: "), err)
        self.assertRegex(err[0], rf"exit status {status}\b")
        for word in words:
            self.assertIn(word, err[0])

    def assert_logged(self, *words):
        lines = self.logged()
        self.assertTrue(any(all(word in line for word in words) for line in lines),
                        f"{words} in {lines}")

    def test_a_missing_or_empty_configuration_fails_the_run_and_says_why(self):
        upload = self.board.zip_upload("FILE.ZIP", {"A.TXT": b"a" * 100})
        before = upload.read_bytes()
        for case in ("missing", "empty"):
            with self.subTest(case=case):
                self.log.unlink(missing_ok=True)
                if case == "missing":
                    (self.board.work / "TULVEXA.CNF").unlink(missing_ok=True)
                else:
                    self.board.configure(b"")
                status, _, err = self.tulvexa(str(self.board.upload))
                self.assertEqual(status, 1)
                self.assert_one_line(err, 1, "TULVEXA.CNF")
                self.assert_logged("TULVEXA.CNF")
                self.assertRegex(self.logged()[-1], r"exit status 1$")
                self.assertEqual(upload.read_bytes(), before)
                self.assertEqual(self.board.leftovers(), [])

    def test_a_failed_check_says_which_need_failed(self):
        self.board.zip_upload("FILE.ZIP", {"A.TXT": b"a" * 100})
        cases = [
            ("publicity", b"C:\\PCB\\MAIN\\KELVADRO.TXT\r\nC:\\ADS\\GONE.TXT\r\n",
             "publicity file not found or access denied", "C:\\ADS\\GONE.TXT"),
            ("comment", None, "comment file not found or access denied", "KELVADRO.TXT"),
        ]
        for name, configuration, reason, path in cases:
            with self.subTest(need=name):
                self.log.unlink(missing_ok=True)
                if configuration:
                    self.board.configure(configuration)
                else:  # a reference of its own, then the comment file gone
                    shutil.copy(self.board.c / "PCB/MAIN/KELVADRO.TXT", self.board.c / "REF.TXT")
                    self.board.configure(b"C:\\REF.TXT\r\nC:\\ADS\\PROMO.TXT\r\n")
                    (self.board.c / "PCB/MAIN/KELVADRO.TXT").unlink()
                status, _, err = self.tulvexa("D:\\UPLOAD")
                self.assertEqual(status, 1)
                self.assert_one_line(err, 1, reason, path)
                self.assert_logged(reason)

    def test_each_failed_archive_is_one_line_and_the_others_are_stamped(self):
        good = self.board.zip_upload("GOOD.ZIP", {"A.TXT": b"a" * 100})
        (self.board.upload / "BROKEN.ZIP").write_bytes(b"not an archive " * 10)
        (self.board.upload / "HALF.ZIP").write_bytes(good.read_bytes()[:60])
        status, _, err = self.tulvexa("D:\\UPLOAD")
        self.assertEqual(status, 1)
        for name in ("BROKEN.ZIP", "HALF.ZIP"):
            self.assertEqual(len([line for line in err if name in line]), 1, err)
            self.assert_logged("failed ", name)
        self.assertFalse(any("GOOD.ZIP" in line for line in err), err)
        self.assertTrue(all(line.startswith("tulvexa: ") for line in err), err)
        check_archive(self, good)
        with zipfile.ZipFile(good) as archive:
            self.assertEqual(len(archive.namelist()), 2)

    def test_an_empty_upload_folder_is_a_clean_run(self):
        for argument in ("D:\\UPLOAD", str(self.board.upload)):
            with self.subTest(argument=argument):
                self.log.unlink(missing_ok=True)
                status, _, err = self.tulvexa(argument)
                self.assertEqual((status, err), (0, []))
                self.assert_logged("no archives in D:\\UPLOAD")
                self.assertRegex(self.logged()[-1], r"exit status 0$")
                self.assertEqual(self.board.leftovers(), [])

    def test_arguments_that_name_nothing_are_refused_before_the_banner(self):
        up = self.board.upload
        drives = f"C={self.board.c};D={self.board.d}"
        cases = [
            ("", "an empty argument names no folder or archive"),
            ("D:\\NOPE", f"D:\\NOPE names no folder or archive ({self.board.d}/NOPE)"),
            ("D:\\UPLOAD\\GONE.ZIP", f"D:\\UPLOAD\\GONE.ZIP names no folder or archive ({up}/GONE.ZIP)"),
            ("E:\\X", f"E:\\X: drive E: is not mapped by DOS_DRIVES ({drives})"),
            ("D:/UPLOAD", "D:/UPLOAD is not a DOS path: its names are parted by \\, as in D:\\UPLOAD"),
            (str(up / "GONE.ZIP"), f"no such file or folder: {up}/GONE.ZIP"),
            (str(self.board.root), f"{self.board.root} is on no drive of DOS_DRIVES ({drives})"),
        ]
        self.board.zip_upload("FILE.ZIP", {"A.TXT": b"a" * 100})
        before = (up / "FILE.ZIP").read_bytes()
        for argument, problem in cases:
            with self.subTest(argument=argument):
                status, out, err = self.tulvexa(argument)
                self.assertEqual((status, out, err), (2, b"", [f"tulvexa: {problem}"]))
        self.assertEqual((up / "FILE.ZIP").read_bytes(), before)
        self.assertEqual(self.board.leftovers(), [])

    def test_without_dos_drives_the_line_names_it(self):
        env = {k: v for k, v in self.board.env().items() if k != "DOS_DRIVES"}
        # D: is not mapped at all: refused before the banner.
        status, out, err = self.tulvexa("D:\\UPLOAD", env=env)
        self.assertEqual((status, out), (2, b""))
        self.assertEqual(err, ["tulvexa: D:\\UPLOAD: drive D: is not mapped by DOS_DRIVES (C=/); "
                               "DOS_DRIVES is not set, which maps drive C: alone, to /"])
        # A host path is on C: = /, and the board's C:\PCB\MAIN\KELVADRO.TXT is not there.
        self.board.zip_upload("FILE.ZIP", {"A.TXT": b"a" * 100})
        status, _, err = self.tulvexa(str(self.board.upload), env=env)
        self.assertNotEqual(status, 0)
        self.assertEqual(len(err), 1, err)
        self.assertIn("DOS_DRIVES is not set", err[0])
        self.assert_logged("DOS_DRIVES is not set")

    def test_an_archive_of_another_kind_is_left_alone(self):
        arj = self.board.upload / "GAME.ARJ"
        arj.write_bytes(b"\x60\xea" + b"arj" * 50)
        for argument in (str(arj), "D:\\UPLOAD\\GAME.ARJ"):
            with self.subTest(argument=argument):
                self.log.unlink(missing_ok=True)
                status, out, err = self.tulvexa(argument)
                self.assertEqual((status, out, err), (0, b"", []))
                self.assertEqual(arj.read_bytes(), b"\x60\xea" + b"arj" * 50)
                self.assert_logged("skipped ", str(arj), "(GAME.ARJ)", "no .ZIP name")
                self.assertRegex(self.logged()[-1], r"exit status 0$")
                self.assertEqual(self.board.leftovers(), [])

    def test_no_wait_ends_at_once_behind_a_run_that_holds_the_folder(self):
        upload = self.board.zip_upload("FILE.ZIP", {"A.TXT": b"a" * 100})
        before = upload.read_bytes()
        fd = os.open(self.board.upload, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, fd)
        fcntl.flock(fd, fcntl.LOCK_EX)  # another run's hold on the upload folder
        status, out, err = self.tulvexa("--no-wait", "D:\\UPLOAD")
        self.assertEqual(status, 75)
        self.assert_one_line(err, 75, "D:\\UPLOAD", "--no-wait")
        self.assertIn(b"* Wait for the run in D:\\UPLOAD to end... Busy!\r\n", out)
        self.assertNotIn(b"* Search files", out)
        self.assertRegex(self.logged()[-1], r"exit status 75$")
        self.assertEqual(upload.read_bytes(), before)
        self.assertEqual(self.board.leftovers(), [])
        fcntl.flock(fd, fcntl.LOCK_UN)
        status, _, err = self.tulvexa("--no-wait", "D:\\UPLOAD")
        self.assertEqual((status, err), (0, []))

    def test_a_boards_own_pkzip_beside_its_interpreter_is_run_as_a_program(self):
        # The board's interpreter: a copy of the bundled one, in a folder of the board's own
        # programs, where its pkzip notes each call and then runs the bundled pkzip.
        folder = self.board.c / "BIN"
        folder.mkdir()
        shutil.copy2(LIBEXEC / "command", folder / "command")
        shutil.copy2(LIBEXEC / "attrib", folder / "attrib")
        calls = self.board.root / "pkzip-calls"
        wrapper = folder / "pkzip"
        wrapper.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{calls}'\n"
                           f"exec '{LIBEXEC / 'pkzip'}' \"$@\"\n")
        wrapper.chmod(0o755)
        upload = self.board.zip_upload("FILE.ZIP", {"A.TXT": b"a" * 100})
        status, _, err = self.tulvexa("D:\\UPLOAD", COMSPEC="C:\\BIN\\COMMAND")
        self.assertEqual((status, err), (0, []))
        said = calls.read_text().splitlines() if calls.exists() else []
        self.assertEqual([line.split()[0] for line in said], ["-k", "-k"], said)
        self.assertTrue(any(line.endswith("-z") for line in said), said)
        check_archive(self, upload)
        with zipfile.ZipFile(upload) as archive:
            self.assertEqual(len(archive.namelist()), 2)


if __name__ == "__main__":
    unittest.main()
