"""Whole runs over a scratch board with real archives, checked with unzip and Python's zipfile."""
import io
import os
import re
import shutil
import stat
import subprocess
import time
import unittest
import zipfile

from board import (COMMENT, CRLF, PUBLICITY, Board, Unseekable, after_banner, check_archive,
                   failed_row, split_at_the_end,
                   junk_uploads, status)

COPY_NAME = re.compile(r"^[A-Z0-9]{8}\.TXT$")
HEAD = [b"* Keep original .ZIP file date... Ok!\r\n", b"* Open config file... Ok!\r\n",
        b"* ZIP directory (D:\\UPLOAD) >> D:\\UPLOAD\r\n",
        b"* Search files in D:\\UPLOAD\\*.ZIP ...... Ok!\r\n", b"* Use [ESC] to abort!\r\n"]


def members(path):
    with zipfile.ZipFile(path) as archive:
        return {info.filename: archive.read(info) for info in archive.infolist()}


def stamped(name):
    return [status(b"* ADD internal publicity to " + name + b"...") + b" Ok!\r\n",
            status(b"* ADD .ZIP comment to " + name + b"...") + b" Ok!\r\n"]


class Stamping(unittest.TestCase):
    def setUp(self):
        self.board = Board()
        self.addCleanup(self.board.cleanup)
        self.old_time = 946_684_800  # 2000-01-01: a date no run could give by accident

    def upload(self, name, make):
        path = self.board.upload / name
        make(path)
        os.utime(path, (self.old_time, self.old_time))
        return path

    def make_uploads(self):
        data = {"README.TXT": b"Read me.\r\n" * 50, "GAME/DATA.BIN": os.urandom(5000)}
        src = self.board.root / "src"
        (src / "GAME").mkdir(parents=True)
        for member, content in data.items():
            (src / member).write_bytes(content)

        def info_zip(options):
            return lambda path: subprocess.run(["zip", "-q", *options, str(path), "README.TXT",
                                                "GAME/DATA.BIN"], cwd=src, check=True)

        def python_zip64(path):
            with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
                for member, content in data.items():
                    with archive.open(member, "w", force_zip64=True) as out:
                        out.write(content)

        def data_descriptors(path):
            stream = io.BytesIO()
            with zipfile.ZipFile(Unseekable(stream), "w", zipfile.ZIP_DEFLATED) as archive:
                for member, content in data.items():
                    archive.writestr(member, content)
            path.write_bytes(stream.getvalue())

        def seven_zip(path):
            subprocess.run(["7zz", "a", "-tzip", "-bso0", "-bsp0", str(path), "README.TXT", "GAME"],
                           cwd=src, check=True)

        def commented(path):
            with zipfile.ZipFile(path, "w") as archive:
                archive.writestr("OLD.TXT", b"old")
                archive.comment = b"An older board's comment"

        def many_members(path):
            with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
                for i in range(1500):
                    archive.writestr(f"F{i:05}.TXT", f"member {i}\r\n".encode())

        makers = {"DEFLATED.ZIP": info_zip([]), "STORED.ZIP": info_zip(["-0"]),
                  "ZIP64.ZIP": python_zip64, "DESCRIPT.ZIP": data_descriptors,
                  "SEVEN.ZIP": seven_zip, "COMMENT.ZIP": commented, "MANY.ZIP": many_members,
                  "READONLY.ZIP": info_zip([])}
        paths = {name: self.upload(name, make) for name, make in makers.items()}
        paths["READONLY.ZIP"].chmod(0o444)
        return paths

    def test_archives_of_every_maker_are_stamped_once(self):
        paths = self.make_uploads()
        before = {name: members(path) for name, path in paths.items()}

        code, out = self.board.run()
        self.assertEqual(code, 0, out)
        lines = after_banner(out)
        self.assertEqual(lines[:5], HEAD)
        self.assertEqual(lines[-1], b"* THE END\r\n")
        self.assertEqual(len(lines), 5 + 2 * len(paths) + 1)

        for name, path in paths.items():
            with self.subTest(archive=name):
                check_archive(self, path)
                after = members(path)
                added = set(after) - set(before[name])
                self.assertEqual(len(added), 1)
                new = added.pop()
                self.assertRegex(new, COPY_NAME)
                padding = after[new][len(PUBLICITY):]
                self.assertEqual(after[new][:len(PUBLICITY)], PUBLICITY)
                self.assertLessEqual(len(padding), 77)
                self.assertEqual(padding, bytes(len(padding)))
                for member, content in before[name].items():
                    self.assertEqual(after[member], content)
                with zipfile.ZipFile(path) as archive:
                    self.assertEqual(archive.comment, COMMENT)
                self.assertEqual(path.stat().st_mtime, self.old_time)
                self.assertTrue(path.stat().st_mode & stat.S_IWUSR, "attrib -r ran first")
        self.assertEqual(self.board.leftovers(), [])

        # A second run recognises every stamp and changes nothing.
        snapshot = {name: path.read_bytes() for name, path in paths.items()}
        code, out = self.board.run()
        self.assertEqual(code, 0)
        lines = after_banner(out)
        self.assertEqual(lines[:5], HEAD)
        skips = [line for line in lines[5:-1]]
        self.assertEqual(sorted(skips), sorted(status(b"* Skip " + n.encode()) + CRLF for n in paths))
        self.assertEqual({name: path.read_bytes() for name, path in paths.items()}, snapshot)
        self.assertEqual(self.board.leftovers(), [])

    def test_uploads_that_are_not_archives_fail_unchanged_and_the_run_goes_on(self):
        good = self.board.zip_upload("GOOD.ZIP", {"A.TXT": b"a" * 300})
        whole = good.read_bytes()
        junk = junk_uploads(whole)
        for name, content in junk.items():
            (self.board.upload / name).write_bytes(content)

        code, out = self.board.run()
        self.assertEqual(code, 1)
        lines, failures = split_at_the_end(after_banner(out))
        # Below "* THE END", each with pkzip's reason.
        self.assertEqual(sorted(row[:row.index(b": ") + 11] for row in failures),
                         sorted(b"* Failed " + name.encode() + b": refused: " for name in junk))
        for name, content in junk.items():
            with self.subTest(upload=name):
                self.assertEqual((self.board.upload / name).read_bytes(), content)
                # The verdict on the name's line; pkzip's reason on standard error alone.
                self.assertIn(status(b"* ADD .ZIP comment to " + name.encode() + b"... Failed!")
                              + CRLF, lines)
                self.assertIn(b"pkzip: D:\\UPLOAD\\" + name.encode() + b": refused: ",
                              self.board.messages)
        self.assertNotIn(b"pkzip: ", out)
        self.assertIn(stamped(b"GOOD.ZIP")[1], lines)
        check_archive(self, good)
        self.assertEqual(self.board.leftovers(), [])

    def test_one_archive_run_prints_exactly_this(self):
        self.board.zip_upload("FILE.ZIP", {"A.TXT": b"hello"})
        code, out = self.board.run()
        self.assertEqual(code, 0)
        self.assertEqual(after_banner(out), HEAD + stamped(b"FILE.ZIP") + [b"* THE END\r\n"])

    def test_runs_at_other_times_of_day_draw_other_copy_names(self):
        """A run seeds its random names from the time of day, to the hundredth: a run started
        two hundredths of a second or more after another ended names its copy otherwise (an
        unseeded generator, or one seeded with the same number, would repeat the first run's
        name)."""
        copies = []
        ended = None
        for name in ("FIRST.ZIP", "SECOND.ZIP"):
            while ended is not None and time.monotonic() - ended < 0.02:
                time.sleep(0.005)
            self.board.zip_upload(name, {"A.TXT": b"hello"})
            code, out = self.board.run()
            ended = time.monotonic()
            self.assertEqual(code, 0, out)
            added = set(members(self.board.upload / name)) - {"A.TXT"}
            self.assertEqual(len(added), 1, added)
            copies.append(added.pop())
        self.assertRegex(copies[0], COPY_NAME)
        self.assertNotEqual(copies[0], copies[1])

    def test_lower_case_folder_reaches_the_commands_as_typed(self):
        self.board.zip_upload("FILE.ZIP", {"A.TXT": b"hello"})
        code, out = self.board.run(reply=b"d:\\upload\r\n")
        self.assertEqual(code, 0)
        self.assertIn(b"* Search files in D:\\UPLOAD\\*.ZIP ...... Ok!\r\n", out)
        with zipfile.ZipFile(self.board.upload / "FILE.ZIP") as archive:
            self.assertEqual(archive.comment, COMMENT)

    def test_uploads_under_host_names_are_stamped_under_their_8_3_names(self):
        names = {"Cool upload v1.zip": b"COOL_U~1.ZIP", "Cool upload v2.zip": b"COOL_U~2.ZIP",
                 "LOWER.ZIP": b"LOWER.ZIP", "lower.zip": b"LOWER~1.ZIP",
                 "small.zip": b"SMALL.ZIP", "\u00e9t\u00e9.zip": b"\x90T\x90.ZIP"}
        for name in names:
            self.board.zip_upload(name, {"A.TXT": name.encode()})
        # Pins left in the sysop's environment are no business of a run.
        (self.board.work / "OTHER.CNF").write_bytes(b"nothing\r\n")
        stray = "TULVEXA.CNF:" + bytes(self.board.work / "OTHER.CNF").hex()
        code, out = self.board.run(DOS_PINNED_NAMES=stray)
        self.assertEqual(code, 0, out)
        lines = after_banner(out)
        for name, dos_name in names.items():
            with self.subTest(upload=name):
                self.assertIn(stamped(dos_name)[1], lines)
                path = self.board.upload / name
                check_archive(self, path)
                with zipfile.ZipFile(path) as archive:
                    self.assertEqual(archive.comment, COMMENT)
                    self.assertEqual(archive.read("A.TXT"), name.encode())
                    self.assertEqual(len(archive.infolist()), 2)
        self.assertEqual(sorted(p.name for p in self.board.upload.iterdir()), sorted(names))
        code, out = self.board.run()
        self.assertEqual(code, 0)
        self.assertEqual(len([l for l in after_banner(out) if b"* Skip " in l]), len(names))

    def test_folder_without_archives_is_file_not_found_and_leaves_no_list(self):
        (self.board.upload / "README.TXT").write_bytes(b"no archives here")
        # A list left by an earlier run must not be taken for this folder's.
        (self.board.work / "DIR.$$$").write_bytes(b"README.TXT\r\n")
        code, out = self.board.run()
        self.assertEqual(code, 255)
        self.assertTrue(out.endswith(b"Fichier introuvable dans module TULVEXA  \x85 l'adresse "
                                     b"000C:0000\r\n"), out)
        self.assertEqual(self.board.leftovers(), [])
        self.assertEqual((self.board.upload / "README.TXT").read_bytes(), b"no archives here")

    def test_folder_with_a_blank_or_a_redirection_is_refused_before_any_command(self):
        for reply in (b"D:\\UP LOAD", b"D:\\UPLOAD>X", b"D:\\UP|LOAD", b"D:\\UP<X"):
            with self.subTest(reply=reply):
                code, out = self.board.run(reply=reply + CRLF)
                self.assertEqual(code, 255)
                self.assertTrue(out.endswith(b"Nom de fichier incorrect dans module TULVEXA  "
                                             b"\x85 l'adresse 0008:0000\r\n"), out)
                self.assertEqual(self.board.leftovers(), [])
                self.assertEqual(sorted(p.name for p in self.board.upload.iterdir()), [])

    def test_a_missing_publicity_file_is_refused_before_anything_changes(self):
        self.board.zip_upload("FILE.ZIP", {"A.TXT": b"hello"})
        self.board.configure(b"C:\\PCB\\MAIN\\KELVADRO.TXT\r\nC:\\ADS\\GONE.TXT\r\n")
        before = (self.board.upload / "FILE.ZIP").read_bytes()
        code, out = self.board.run()
        self.assertEqual(code, 1)
        self.assertTrue(out.endswith(b"\r\n* ERROR: publicity file not found or access denied!!! "
                                     b"(C:\\ADS\\GONE.TXT)\r\n"), out)
        self.assertEqual(self.board.leftovers(), [])
        self.assertEqual((self.board.upload / "FILE.ZIP").read_bytes(), before)


if __name__ == "__main__":
    unittest.main()
