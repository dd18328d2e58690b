"""What a run tells of each archive: the failure list below "* THE END" in a real 80x25
terminal, a dry run that changes nothing, and the lines of an unattended run on standard error
and in the log."""
import os
import re
import stat
import subprocess
import unittest
import zipfile

from board import BIN, COMMENT, LIBEXEC, Board, after_banner, split_at_the_end
from terminal import TmuxScreen, TmuxScreenWith

LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d \[([0-9a-f]{8})\] (.*)$")


def log_texts(path):
    """The texts of the log's lines, after their time and run id; and the run ids seen."""
    texts, ids = [], set()
    for line in path.read_text(encoding="utf-8").splitlines():
        match = LOG_LINE.match(line)
        assert match, line
        ids.add(match.group(1))
        texts.append(match.group(2))
    return texts, ids


def board_state(root, leave_out=()):
    """Every entry under `root` with its bytes (files), target (links), mode and time."""
    state = {}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            if path in leave_out:
                continue
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                content = os.readlink(path)
            elif stat.S_ISREG(info.st_mode):
                with open(path, "rb") as file:
                    content = file.read()
            else:
                content = None
            # A folder's own time moves with the list file that a run makes and removes.
            mtime = None if stat.S_ISDIR(info.st_mode) else info.st_mtime_ns
            state[path] = (content, info.st_mode, mtime)
    return state


class StampReports(unittest.TestCase):
    def setUp(self):
        self.board = Board()
        self.addCleanup(self.board.cleanup)
        self.log = self.board.root / "stamp.log"

    def tulvexa(self, *arguments, stdin=subprocess.DEVNULL, **env):
        done = subprocess.run([str(BIN), *arguments], stdin=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, cwd=self.board.work,
                              env=self.board.env(**env), timeout=120)
        return done.returncode, done.stdout, done.stderr

    def uploads_of_every_kind(self):
        """A board that has each verdict: to stamp, stamped before, not a ZIP, read-only,
        a symbolic link, a folder named like an archive."""
        self.board.zip_upload("NEW.ZIP", {"A.TXT": b"a" * 300})
        old = self.board.zip_upload("OLD.ZIP", {"B.TXT": b"b" * 300})
        with zipfile.ZipFile(old, "a") as archive:
            archive.comment = COMMENT
        (self.board.upload / "BROKEN.ZIP").write_bytes(b"not an archive at all " * 8)
        self.board.zip_upload("RO.ZIP", {"C.TXT": b"c" * 300})
        (self.board.upload / "RO.ZIP").chmod(0o444)
        outside = self.board.root / "OUTSIDE.ZIP"
        outside.write_bytes(b"outside")
        os.symlink(outside, self.board.upload / "LINK.ZIP")
        (self.board.upload / "FOLDER.ZIP").mkdir()

    def test_a_dry_run_changes_nothing_and_tells_each_verdict(self):
        self.uploads_of_every_kind()
        before = board_state(self.board.root)
        code, out, err = self.tulvexa("--dry-run", "--log", str(self.log), "--log-skips",
                                      "D:\\UPLOAD")
        self.assertEqual(code, 1, out)
        # Every entry of the board as it was: bytes, modes, file times; nothing added or left.
        after = board_state(self.board.root, leave_out={str(self.log)})
        self.assertEqual(after, before)

        texts, ids = log_texts(self.log)
        self.assertEqual(len(ids), 1)
        up = self.board.upload
        body = sorted(texts[1:-1])
        self.assertEqual([t.split(" (")[0] for t in body], sorted([
            f"skipped {up}/OLD.ZIP", f"would refuse {up}/BROKEN.ZIP", f"would refuse {up}/FOLDER.ZIP",
            f"would refuse {up}/LINK.ZIP", f"would stamp {up}/NEW.ZIP", f"would stamp {up}/RO.ZIP"]))
        by_name = {t.split(" (")[0].rsplit("/", 1)[1]: t for t in body}
        self.assertIn("there is no end of central directory record", by_name["BROKEN.ZIP"])
        self.assertIn("no plain file of the upload folder", by_name["LINK.ZIP"])
        self.assertIn("read-only: a run makes it writable first", by_name["RO.ZIP"])
        self.assertEqual(by_name["NEW.ZIP"], f"would stamp {up}/NEW.ZIP (NEW.ZIP)")
        self.assertRegex(texts[-1], r"^end of a dry run: 2 to stamp, 1 skipped, 3 to refuse, "
                                    r"\d+\.\d\d seconds, exit status 1$")
        # Unattended: each refusal on standard error too, one line each.
        lines = err.decode().splitlines()
        self.assertEqual(sorted(line.split(" (")[0] for line in lines), sorted(
            f"tulvexa: would refuse {up}/{n}" for n in ("BROKEN.ZIP", "FOLDER.ZIP", "LINK.ZIP")))
        lines, refused = split_at_the_end(after_banner(out))
        self.assertEqual(lines[0:2], [b"* Keep original .ZIP file date... Ok!\r\n",
                                      b"* Dry run: no file is changed\r\n"])
        self.assertEqual(sorted(row.split(b": ")[0] for row in refused), [
            b"* Would refuse BROKEN.ZIP", b"* Would refuse FOLDER.ZIP", b"* Would refuse LINK.ZIP"])
        self.assertIn(b"* Would refuse BROKEN.ZIP: refused: there is no end of central directory",
                      refused[[r.startswith(b"* Would refuse BROKEN") for r in refused].index(True)])

        # A real run afterwards stamps what the dry run said it would.
        code, _, _ = self.tulvexa("D:\\UPLOAD")
        self.assertEqual(code, 1)
        for name in ("NEW.ZIP", "RO.ZIP"):
            with zipfile.ZipFile(up / name) as archive:
                self.assertEqual(archive.comment, COMMENT, name)

    def test_an_unattended_run_says_each_failed_archive_on_standard_error(self):
        self.board.zip_upload("GOOD.ZIP", {"A.TXT": b"a" * 300})
        (self.board.upload / "BROKEN.ZIP").write_bytes(b"not an archive at all " * 8)
        code, _, err = self.tulvexa("--log", str(self.log), "D:\\UPLOAD")
        self.assertEqual(code, 1)
        up = self.board.upload
        self.assertRegex(err.decode(), r"^tulvexa: failed " + re.escape(f"{up}/BROKEN.ZIP") +
                         r" \(BROKEN\.ZIP\): pkzip: D:\\UPLOAD\\BROKEN\.ZIP: refused: there is no "
                         r"end of central directory record[^\n]*\n$")
        texts, _ = log_texts(self.log)
        self.assertRegex(texts[-1], r"^end: 1 stamped, 0 skipped, 1 failed, .* exit status 1$")

        # Run again: the stamped one is only counted; the broken one fails again.
        code, _, err = self.tulvexa("--log", str(self.log), "D:\\UPLOAD")
        texts, ids = log_texts(self.log)
        self.assertEqual(len(ids), 2)  # two runs, two ids
        self.assertFalse([t for t in texts if t.startswith("skipped")])
        self.assertRegex(texts[-1], r"^end: 0 stamped, 1 skipped, 1 failed, ")

    def test_an_upload_folder_without_archives_is_nothing_to_do_when_given(self):
        code, _, err = self.tulvexa("--log", str(self.log), "D:\\UPLOAD")
        self.assertEqual((code, err), (0, b""))
        texts, _ = log_texts(self.log)
        self.assertEqual(texts[1], "no archives in D:\\UPLOAD")
        self.assertRegex(texts[-1], r"^end: 0 stamped, 0 skipped, 0 failed, .* exit status 0$")
        # Typed at the prompt, it stays the run error of a list never made.
        done = subprocess.run([str(BIN)], input=b"D:\\UPLOAD\r\n", stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, cwd=self.board.work, env=self.board.env(),
                              timeout=120)
        self.assertEqual(done.returncode, 255)
        self.assertIn(b"run error 53", done.stderr)

    def test_an_unattended_run_that_cannot_start_says_why_on_standard_error_and_in_the_log(self):
        # The line names the exit status that main ends the run with; the log's reason is the log's.
        cases = [
            (None, f"tulvexa: TULVEXA.CNF is missing or empty in {self.board.work}; nothing was "
                   "stamped, exit status 1\n", "stopped: TULVEXA.CNF is missing or empty in the working folder"),
            (b"C:\\PCB\\MAIN\\KELVADRO.TXT\r\nc:\\ads\\nosuch.txt\r\n",
             "tulvexa: cannot stamp: publicity file not found or access denied "
             "(C:\\ADS\\NOSUCH.TXT); nothing was stamped, exit status 1\n",
             "stopped: publicity file not found or access denied (C:\\ADS\\NOSUCH.TXT)"),
        ]
        for configuration, line, logged in cases:
            with self.subTest(line=line):
                self.log.unlink(missing_ok=True)
                if configuration is None:
                    (self.board.work / "TULVEXA.CNF").unlink(missing_ok=True)
                else:
                    self.board.configure(configuration)
                _, _, err = self.tulvexa("--log", str(self.log), "D:\\UPLOAD")
                self.assertEqual(err.decode(), line)
                texts, _ = log_texts(self.log)
                self.assertEqual(texts[1:-1], [logged])

    def test_a_stop_signal_ends_the_log_with_its_name_and_the_archives_not_looked_at(self):
        for n in range(5):
            self.board.zip_upload(f"U{n}.ZIP", {"A.TXT": b"a" * 300})
        # A board's own interpreter that, at the first comment line, asks the run to stop.
        folder = self.board.c / "BIN"
        folder.mkdir()
        wrapper = folder / "STOPS"
        flag = self.board.root / "sent"
        wrapper.write_text(f"#!/bin/sh\ncase \"$2\" in *\" -z \"*) [ -e {flag} ] || "
                           f"{{ touch {flag}; kill -TERM $PPID; }};; esac\n"
                           f"exec {LIBEXEC / 'command'} \"$@\"\n")
        wrapper.chmod(0o755)
        code, _, err = self.tulvexa("--log", str(self.log), "D:\\UPLOAD", COMSPEC="C:\\BIN\\STOPS")
        self.assertEqual((code, err), (128 + 15, b""))
        texts, _ = log_texts(self.log)
        # The archive in hand is finished; the four after it are not looked at.
        self.assertEqual(len([t for t in texts if t.startswith("stamped ")]), 1)
        self.assertRegex(texts[-1], r"^end: 1 stamped, 0 skipped, 0 failed, .* exit status 143, "
                                    r"stopped by SIGTERM, 4 archives not looked at$")

    @unittest.skipUnless(TmuxScreen.available(), "tmux is not installed")
    def test_failures_are_listed_below_the_end_at_most_ten_on_the_terminal(self):
        self.board.zip_upload("GOOD.ZIP", {"A.TXT": b"a" * 300})
        folders = [f"F{n:02}.ZIP" for n in range(1, 13)]  # no plain files: nothing is run
        for name in folders:
            (self.board.upload / name).mkdir()
        screen = TmuxScreenWith(self.board, env={"TULVEXA_LOG": str(self.log)})
        self.addCleanup(screen.close)
        banner = screen.wait_for_row(13, "* ZIP directory (D:\\UPLOAD) >>")[:10]
        screen.type("D:\\UPLOAD", "Enter")
        self.assertEqual(screen.exit_status()[0], 1)
        rows = screen.rows()

        # The log tells the order the run took them in.
        texts, _ = log_texts(self.log)
        order = [t.split(" (")[1].rstrip(")").split(")")[0] for t in texts[1:-1]]
        failed = [name for name in order if name != "GOOD.ZIP"]
        self.assertEqual(sorted(failed), folders)
        last = order[-1]
        last_status = ("* ADD .ZIP comment to GOOD.ZIP... Ok!" if last == "GOOD.ZIP" else
                       f"* ADD internal publicity to {last}... Failed!")
        lines = ["* Keep original .ZIP file date... Ok!", "* Open config file... Ok!",
                 "* ZIP directory (D:\\UPLOAD) >> D:\\UPLOAD",
                 "* Search files in D:\\UPLOAD\\*.ZIP ...... Ok!", "* Use [ESC] to abort!",
                 last_status, "* THE END"]
        lines += [f"* Failed {name}: no plain file of the folder" for name in failed[:10]]
        lines += ["... and 2 more in the log"]
        # 10 banner lines and these: the window scrolled, and its bottom row is empty.
        shown = (banner + lines)[-23:]
        self.assertEqual(rows[:23], shown)
        self.assertEqual(rows[23:], ["", ""])


if __name__ == "__main__":
    unittest.main()
