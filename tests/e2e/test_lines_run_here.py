"""The run runs the bundled interpreter's lines in its own process: to the very end that a
started interpreter gives them, and without anything left open behind them."""
import os
import re
import resource
import shutil
import stat
import subprocess
import unittest
import zipfile

from board import BIN, COMMENT, LIBEXEC, Board, check_archive, junk_uploads

COPY_NAME = re.compile(rb"[A-Z0-9]{8}\.TXT")


def fill(board):
    """Uploads that take each path of a stamp: stamped, already stamped, refused by pkzip,
    read-only, a long name."""
    board.zip_upload("GOOD.ZIP", {"README.TXT": b"Read me.\r\n" * 40, "DATA.BIN": os.urandom(3000)})
    board.zip_upload("Long Upload Name.zip", {"A.TXT": b"a" * 500})
    board.zip_upload("DONE.ZIP", {"B.TXT": b"b" * 500}, comment=COMMENT)
    sound = (board.upload / "GOOD.ZIP").read_bytes()
    for name, data in junk_uploads(sound).items():
        (board.upload / name).write_bytes(data)
    locked = board.zip_upload("LOCKED.ZIP", {"C.TXT": b"c" * 500})
    locked.chmod(stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)
    for path in board.upload.iterdir():
        os.utime(path, (946_684_800, 946_684_800))


def outcome(board):
    """What a run left: each upload's members less its copy, its comment and date, any file
    beside them, the working folder's leftovers."""
    uploads = {}
    for path in sorted(board.upload.iterdir()):
        try:
            with zipfile.ZipFile(path) as archive:
                names = sorted(COPY_NAME.sub(b"COPY", n.encode()) for n in archive.namelist())
                uploads[path.name] = (names, archive.comment, path.stat().st_mtime)
        except zipfile.BadZipFile:
            uploads[path.name] = (path.read_bytes(), path.stat().st_mtime)
    return uploads, board.leftovers()


class LinesRunHere(unittest.TestCase):
    def setUp(self):
        self.boards = [Board(), Board()]
        for board in self.boards:
            self.addCleanup(board.cleanup)
        fill(self.boards[0])
        # The same bytes, dates and modes on both boards.
        shutil.rmtree(self.boards[1].upload)
        shutil.copytree(self.boards[0].upload, self.boards[1].upload)

    def started_interpreter(self, board):
        """A copy of the bundled commands in C:\\BIN, named by COMSPEC: another file than the
        bundled interpreter, so each of its lines is started as a program, which then runs the
        pkzip and attrib beside it as before."""
        folder = board.c / "BIN"
        shutil.copytree(LIBEXEC, folder)
        return {"COMSPEC": "C:\\BIN\\COMMAND"}

    def test_every_path_of_a_stamp_ends_as_with_a_started_interpreter(self):
        here, started = self.boards
        runs = []
        for board, env in ((here, {}), (started, self.started_interpreter(started))):
            first = board.run(**env)
            said = board.messages
            second = board.run(**env)
            runs.append((COPY_NAME.sub(b"COPY", first[1]), said, first[0], second, outcome(board)))
        self.assertEqual(runs[0], runs[1])
        output, said, status, (second_status, _), (uploads, leftovers) = runs[0]
        self.assertEqual((status, second_status), (1, 1))  # the refused uploads fail each time
        self.assertEqual(leftovers, [])
        self.assertEqual(uploads["GOOD.ZIP"][0], [b"COPY", b"DATA.BIN", b"README.TXT"])
        self.assertEqual(uploads["DONE.ZIP"][0], [b"B.TXT"])
        # pkzip's own words go to standard error, never among the screen's lines.
        self.assertIn(b"pkzip: D:\\UPLOAD\\RANDOM.ZIP: ", said)
        self.assertNotIn(b"pkzip: ", output)
        check_archive(self, here.upload / "GOOD.ZIP")

    def test_no_file_is_left_open_from_one_line_to_the_next(self):
        # Three lines per stamp over 60 uploads: one descriptor kept by each line would use up
        # a limit of 32 long before the end.
        board = self.boards[0]
        for n in range(60):
            board.zip_upload(f"U{n:03}.ZIP", {"A.TXT": b"a" * 300})

        def small_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (32, 32))

        done = subprocess.run([str(BIN)], input=b"D:\\UPLOAD\r\n", stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, cwd=board.work, env=board.env(),
                              preexec_fn=small_limit, timeout=120)
        # Nothing but pkzip's refusals of the uploads that are no archives.
        said = [line for line in done.stderr.split(b"\r\n") if line]
        self.assertEqual([line for line in said if b": refused: " not in line], [])
        self.assertEqual(len(said), 5, said)
        for n in range(60):
            with zipfile.ZipFile(board.upload / f"U{n:03}.ZIP") as archive:
                self.assertEqual(len(archive.namelist()), 2, n)
                self.assertEqual(archive.comment, COMMENT, n)


if __name__ == "__main__":
    unittest.main()
