"""The comment file is read once per run: a sysop who saves it while a run goes on changes no
archive of that run, and the next run stamps with the new comment."""
import shutil
import subprocess
import time
import unittest
import zipfile

from board import BIN, COMMENT, LIBEXEC, Board

NEW_COMMENT = COMMENT.replace(b"TULVEXA BBS", b"NEW NAME BBS")
COUNT = 150


def comment_of(path):
    """The archive's comment; nothing while pkzip is in the middle of updating it."""
    try:
        with zipfile.ZipFile(path) as archive:
            return archive.comment
    except (zipfile.BadZipFile, OSError):
        return None


class CommentReadOnce(unittest.TestCase):
    def setUp(self):
        self.board = Board()
        self.addCleanup(self.board.cleanup)

    def run_saving_the_comment_midway(self, env):
        """Runs over COUNT uploads and saves a new comment file once the first is stamped;
        returns how many were stamped by then, and the run's exit status."""
        names = [f"U{i:03}.ZIP" for i in range(COUNT)]
        for name in names:
            self.board.zip_upload(name, {"A.TXT": b"a" * 200})
        comment_file = self.board.c / "PCB/MAIN/KELVADRO.TXT"
        run = subprocess.Popen([str(BIN), "D:\\UPLOAD"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               cwd=self.board.work, env=self.board.env(**env))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and run.poll() is None:
            if any(comment_of(self.board.upload / name) == COMMENT for name in names):
                break
        # The sysop's editor writes the file anew and renames it over the old one.
        saved = comment_file.with_name("KELVADRO.NEW")
        saved.write_bytes(NEW_COMMENT)
        saved.rename(comment_file)
        stamped_by_then = sum(comment_of(self.board.upload / name) == COMMENT for name in names)
        still_running = run.poll() is None
        _, errors = run.communicate(timeout=120)
        self.assertEqual(errors, b"")
        self.assertTrue(still_running and stamped_by_then < COUNT,
                        "the run ended before the comment file was saved: nothing was tried")
        return names, run.returncode

    def check(self, env):
        names, status = self.run_saving_the_comment_midway(env)
        self.assertEqual(status, 0)
        self.assertEqual([name for name in names if comment_of(self.board.upload / name) != COMMENT],
                         [])
        # The next run checks and stamps with the comment as it is now.
        fresh = self.board.zip_upload("FRESH.ZIP", {"B.TXT": b"b" * 200})
        done = subprocess.run([str(BIN), str(fresh)], stdin=subprocess.DEVNULL,
                              capture_output=True, cwd=self.board.work,
                              env=self.board.env(**env), timeout=120)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertEqual(comment_of(fresh), NEW_COMMENT)

    def test_lines_run_in_the_run(self):
        self.check({})

    def test_lines_started_by_another_interpreter(self):
        # A copy of the bundled commands named by COMSPEC: every line is a program of its own.
        shutil.copytree(LIBEXEC, self.board.c / "BIN")
        self.check({"COMSPEC": "C:\\BIN\\COMMAND"})


if __name__ == "__main__":
    unittest.main()
