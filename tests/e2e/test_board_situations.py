"""Boards as sysops leave them and uploads as callers send them: each run leaves every archive as
it was or stamped exactly once, and a later run, once the cause is put right, finishes the work."""
import io
import os
import re
import shutil
import socket
import stat
import subprocess
import unittest
import zipfile

from board import (BIN, COMMENT, CRLF, LIBEXEC, PUBLICITY, Board, after_banner, check_archive,
                   failed_row, split_at_the_end, status)

COPY_NAME = re.compile(r"^[A-Z0-9]{8}\.TXT$")
OPENED = [b"* Keep original .ZIP file date... Ok!\r\n", b"* Open config file... Ok!\r\n"]
HEAD = OPENED + [b"* ZIP directory (D:\\UPLOAD) >> D:\\UPLOAD\r\n",
                 b"* Search files in D:\\UPLOAD\\*.ZIP ...... Ok!\r\n",
                 b"* Use [ESC] to abort!\r\n"]
END = b"* THE END\r\n"
OLD_TIME = 946_684_800  # 2000-01-01: a date no run could give by accident
COMMENT_PATH = b"(C:\\PCB\\MAIN\\KELVADRO.TXT)"
# Art as drawing programs save it: a Ctrl-Z, then a 128-byte record about the art.
SAUCE = b"\x1aSAUCE00" + b"Kelvadro".ljust(35) + b"Sysop".ljust(20) + b" " * 66


def run(board, reply=b"D:\\UPLOAD\r\n", cwd=None, **env):
    """Runs tulvexa with redirected streams; returns (status, output, errors)."""
    done = subprocess.run([str(BIN)], input=reply,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd or board.work,
                          env=board.env(**env), timeout=120)
    return done.returncode, done.stdout, done.stderr


def failed_publicity(name):
    return status(b"* ADD internal publicity to " + name + b"...") + b" Failed!\r\n"


def stamped_lines(name):
    return [status(b"* ADD internal publicity to " + name + b"...") + b" Ok!\r\n",
            status(b"* ADD .ZIP comment to " + name + b"...") + b" Ok!\r\n"]


def members(path):
    with zipfile.ZipFile(path) as archive:
        return {info.filename: archive.read(info) for info in archive.infolist()}


def tree(root):
    """Every file below `root` with its bytes and mode; links and other kinds by what they are."""
    seen = {}
    for path in sorted(root.rglob("*")):
        info = path.lstat()
        key = str(path.relative_to(root))
        if stat.S_ISREG(info.st_mode):
            seen[key] = (path.read_bytes(), info.st_mode, info.st_mtime)
        elif stat.S_ISLNK(info.st_mode):
            seen[key] = ("link", os.readlink(path))
        else:
            seen[key] = ("kind", stat.S_IFMT(info.st_mode))
    return seen


def interpreter_wrapper(board, script):
    """A board's own COMSPEC (C:\\BIN\\WRAP): `script` (sh) sees the line in $LINE, then the
    real interpreter runs it unless the script exits first."""
    folder = board.c / "BIN"
    folder.mkdir(exist_ok=True)
    wrapper = folder / "WRAP"
    wrapper.write_text("#!/bin/sh\nLINE=\"$2\"\n" + script + "\nexec " +
                       str(LIBEXEC / "command") + " \"$@\"\n")
    wrapper.chmod(0o755)
    return "C:\\BIN\\WRAP"


class BoardSituations(unittest.TestCase):
    def setUp(self):
        self.board = Board()
        self.addCleanup(self.board.cleanup)
        self.originals = {}

    # -- uploads and what a run must leave of them ---------------------------------------------

    def upload(self, name, count=2):
        path = self.board.upload / name
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
            for i in range(count):
                archive.writestr(f"FILE{i}.TXT", f"{name} member {i}\r\n".encode() * 20)
        os.utime(path, (OLD_TIME, OLD_TIME))
        self.originals[name] = path.read_bytes()
        return path

    def board_files(self):
        return {path: path.read_bytes() for path in
                (self.board.c / "PCB/MAIN/KELVADRO.TXT", self.board.c / "ADS/PROMO.TXT",
                 self.board.work / "TULVEXA.CNF") if path.is_file()}

    def assert_stamped_once(self, name, comment=COMMENT, publicity=PUBLICITY):
        path = self.board.upload / name
        check_archive(self, path)
        before = members_of_bytes(self.originals[name])
        after = members(path)
        added = set(after) - set(before)
        self.assertEqual(len(added), 1, f"{name}: {sorted(after)}")
        copy = added.pop()
        self.assertRegex(copy, COPY_NAME)
        self.assertEqual(after[copy][:len(publicity)], publicity)
        padding = after[copy][len(publicity):]
        self.assertLessEqual(len(padding), 77)
        self.assertEqual(padding, bytes(len(padding)))
        self.assertEqual({m: after[m] for m in before}, before)
        with zipfile.ZipFile(path) as archive:
            self.assertEqual(archive.comment, comment)
        self.assertEqual(path.stat().st_mtime, OLD_TIME)

    def assert_as_it_was(self, name):
        self.assertEqual((self.board.upload / name).read_bytes(), self.originals[name], name)

    def assert_nothing_left(self):
        self.assertEqual(self.board.leftovers(), [])
        names = {p.name for p in self.board.upload.iterdir()}
        self.assertEqual([n for n in names if n.startswith(".")], [])  # no undo journal

    def assert_later_runs_finish(self, expected_stamped, comment=COMMENT, **env):
        """Once the cause is put right: a run stamps what is left, the next changes nothing."""
        code, out, err = run(self.board, **env)
        self.assertEqual((code, err), (0, b""), out)
        for name in self.originals:
            self.assert_stamped_once(name, comment)
        for name in expected_stamped:
            self.assertIn(stamped_lines(name.encode())[1], after_banner(out))
        self.assert_nothing_left()
        snapshot = tree(self.board.root)
        code, out, err = run(self.board, **env)
        self.assertEqual((code, err), (0, b""), out)
        self.assertEqual(sorted(after_banner(out)[5:-1]),
                         sorted(status(b"* Skip " + n.encode()) + CRLF for n in self.originals))
        self.assertEqual(tree(self.board.root), snapshot)

    # -- what a stamp needs, checked before anything changes -----------------------------------

    def stamped_reference(self, comment, folder="PCB/MAIN"):
        """A reference as the README says to make one: a small archive stamped with the comment."""
        path = self.board.c / folder / "REF.ZIP"
        with zipfile.ZipFile(path, "w") as archive:
            archive.writestr("REF.TXT", b"reference")
            archive.comment = comment
        dos = ("C:\\" + folder.replace("/", "\\") + "\\REF.ZIP").encode()
        self.board.configure(dos + b"\r\nc:\\ads\\promo.txt\r\n")

    def check_rows(self):
        """What each row does to a board, the message it gives, how the sysop puts it right and
        the comment stored once it is."""
        board = self.board
        comment_file = board.c / "PCB/MAIN/KELVADRO.TXT"
        publicity_file = board.c / "ADS/PROMO.TXT"
        art = COMMENT + b"\xdb" * 40 + b"\r\n"

        def replace_with_folder():
            comment_file.unlink()
            comment_file.mkdir()

        def replace_with_fifo():
            comment_file.unlink()
            os.mkfifo(comment_file)

        def restore():
            if comment_file.is_dir():
                comment_file.rmdir()
            elif comment_file.exists():
                comment_file.unlink()
            comment_file.write_bytes(COMMENT)
            publicity_file.write_bytes(PUBLICITY)
            self.stamped_reference(COMMENT)

        def art_with_record_as_reference():
            comment_file.write_bytes(art + SAUCE)
            board.configure(b"C:\\PCB\\MAIN\\KELVADRO.TXT\r\nc:\\ads\\promo.txt\r\n")

        def publicity(path):
            return lambda: board.configure(b"C:\\PCB\\MAIN\\REF.ZIP\r\n" + path + b"\r\n")

        def blank_publicity():
            (board.c / "ADS/MY PROMO.TXT").write_bytes(PUBLICITY)
            publicity(b"C:\\ADS\\MY PROMO.TXT")()

        not_found = b"* ERROR: comment file not found or access denied!!! " + COMMENT_PATH
        return [
            ("comment missing", comment_file.unlink, not_found, restore, COMMENT),
            # Tests run as root, where a mode of 000 hides nothing: a folder or a FIFO in its place.
            ("comment a folder", replace_with_folder, not_found, restore, COMMENT),
            ("comment a FIFO", replace_with_fifo, not_found, restore, COMMENT),
            ("comment over the limit", lambda: comment_file.write_bytes(b"=" * 65536),
             b"* ERROR: comment file over 65,535 bytes!!! " + COMMENT_PATH, restore, COMMENT),
            ("comment shorter than the window",
             lambda: comment_file.write_bytes(b"TULVEXA BBS\r\n" * 5),
             b"* ERROR: comment file under 77 bytes (up to any Ctrl-Z): too short for a stamp!!! "
             + COMMENT_PATH, restore, COMMENT),
            ("art with a record, its own reference", art_with_record_as_reference,
             b"* ERROR: reference file ends past the comment's Ctrl-Z: use an archive stamped "
             b"with it!!! " + COMMENT_PATH, lambda: self.stamped_reference(art), art),
            ("reference stamped with another comment",
             lambda: self.stamped_reference(COMMENT.replace(b"TULVEXA", b"ELSEBBS"), "ADS"),
             b"* ERROR: reference archive stamped with another comment!!! (C:\\ADS\\REF.ZIP)",
             restore, COMMENT),
            ("empty publicity file", lambda: publicity_file.write_bytes(b""),
             b"* ERROR: publicity file is empty!!! (C:\\ADS\\PROMO.TXT)", restore, COMMENT),
            ("publicity with a redirection",
             publicity(b"C:\\ADS\\PROMO.TXT>C:\\PCB\\MAIN\\KELVADRO.TXT"),
             b"* ERROR: publicity file name not allowed in a command line!!! "
             b"(C:\\ADS\\PROMO.TXT>C:\\PCB\\MAIN\\KELVADRO.TXT)", restore, COMMENT),
            ("publicity with a blank", blank_publicity,
             b"* ERROR: publicity file name not allowed in a command line!!! "
             b"(C:\\ADS\\MY PROMO.TXT)", restore, COMMENT),
        ]

    def test_checks_before_the_listing_refuse_and_leave_everything_as_it_was(self):
        for row in range(len(self.check_rows())):
            self.board = Board()
            self.addCleanup(self.board.cleanup)
            self.originals = {}
            self.stamped_reference(COMMENT)
            name, arrange, message, put_right, stored = self.check_rows()[row]
            with self.subTest(row=name):
                self.upload("FIRST.ZIP")
                self.upload("SECOND.ZIP", 5)
                (self.board.upload / "SECOND.ZIP").chmod(0o444)  # attrib -r must not have run
                arrange()
                before = tree(self.board.root)
                code, out, err = run(self.board)
                self.assertEqual((code, err), (1, b""), out)
                self.assertEqual(after_banner(out), OPENED + [message + CRLF])
                self.assertEqual(tree(self.board.root), before)
                put_right()
                self.assert_later_runs_finish(["FIRST.ZIP", "SECOND.ZIP"], comment=stored)

    def test_art_with_a_record_stamps_against_an_archive_stamped_with_it(self):
        art = COMMENT + b"\xdb" * 40 + b"\r\n"
        (self.board.c / "PCB/MAIN/KELVADRO.TXT").write_bytes(art + SAUCE)
        with zipfile.ZipFile(self.board.c / "PCB/MAIN/REF.ZIP", "w") as archive:
            archive.writestr("REF.TXT", b"reference")
            archive.comment = art
        self.board.configure(b"C:\\PCB\\MAIN\\REF.ZIP\r\nC:\\ADS\\PROMO.TXT\r\n")
        self.upload("ART.ZIP")
        self.assert_later_runs_finish(["ART.ZIP"], comment=art)

    # -- names of the list that are no plain file of the upload folder -------------------------

    def test_entries_that_are_no_plain_file_fail_untouched_between_good_uploads(self):
        up = self.board.upload
        outside = self.board.root / "OUTSIDE"
        outside.mkdir()
        target = outside / "TARGET.ZIP"
        with zipfile.ZipFile(target, "w") as archive:
            archive.writestr("T.TXT", b"outside the upload folder")
        target.chmod(0o444)  # attrib -r through a link or a second name would change it
        (outside / "FOLDER").mkdir()
        self.upload("A_GOOD.ZIP")
        odd = []  # the names that are no plain file of the folder
        (up / "B_DIR.ZIP").mkdir()
        odd.append("B_DIR.ZIP")
        os.mkfifo(up / "C_FIFO.ZIP")
        odd.append("C_FIFO.ZIP")
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        try:
            sock.bind(str(up / "D_SOCK.ZIP"))
            odd.append("D_SOCK.ZIP")
        except OSError:
            pass  # a path too long for a socket's address: the row goes without it
        try:
            os.mknod(up / "E_DEV.ZIP", 0o644 | stat.S_IFCHR, os.makedev(1, 3))
            odd.append("E_DEV.ZIP")
        except OSError:
            pass  # no device nodes here
        os.symlink(outside / "NOWHERE.ZIP", up / "F_DANGL.ZIP")
        os.symlink(outside / "FOLDER", up / "G_LNDIR.ZIP")
        os.symlink(target, up / "H_LINK.ZIP")
        os.link(target, up / "I_HARD.ZIP")
        odd += ["F_DANGL.ZIP", "G_LNDIR.ZIP", "H_LINK.ZIP", "I_HARD.ZIP"]
        self.upload("Z_GOOD.ZIP")
        target_before = (target.read_bytes(), target.stat().st_mode, target.stat().st_mtime)
        entries_before = {n: tree(up).get(n) for n in odd}

        board_files = self.board_files()
        code, out, err = run(self.board)
        self.assertEqual(self.board_files(), board_files)
        self.assertEqual(code, 1, out)
        lines, failures = split_at_the_end(after_banner(out))
        # Below "* THE END", each of them with its reason, in the listing's order.
        self.assertEqual(sorted(failures), sorted(failed_row(n.encode(), b"no plain file of the folder")
                                                  for n in odd))
        # attrib's refusals go to standard error; the listing's row stays whole.
        denied = [b"Access denied - D:\\UPLOAD\\" + n.encode() + b"\r\n" for n in odd
                  if n != "B_DIR.ZIP"]
        self.assertEqual(sorted(err.splitlines(keepends=True)), sorted(denied))
        head = HEAD
        self.assertEqual(lines[:len(head)], head)
        self.assertEqual(lines[-1], END)
        # The listing's order is the folder's: compare the lines as a set of lines.
        self.assertEqual(sorted(lines[len(head):-1]), sorted(
            stamped_lines(b"A_GOOD.ZIP") + stamped_lines(b"Z_GOOD.ZIP") +
            [failed_publicity(name.encode()) for name in odd] + failures))
        for name in ("A_GOOD.ZIP", "Z_GOOD.ZIP"):
            self.assert_stamped_once(name)
        self.assertEqual((target.read_bytes(), target.stat().st_mode, target.stat().st_mtime),
                         target_before)
        self.assertEqual({n: tree(up).get(n) for n in odd}, entries_before)
        self.assertEqual(sorted(p.name for p in outside.iterdir()), ["FOLDER", "TARGET.ZIP"])
        self.assert_nothing_left()

        # The sysop clears the odd entries away: nothing is left to stamp.
        for name in odd:
            path = up / name
            path.rmdir() if path.is_dir() and not path.is_symlink() else path.unlink()
        self.assert_later_runs_finish([])

    def test_an_upload_deleted_or_renamed_while_the_run_goes_on_fails_alone(self):
        for how in ("rm -f", "mv"):
            self.board = Board()
            self.addCleanup(self.board.cleanup)
            self.originals = {}
            with self.subTest(how=how):
                for name in ("A.ZIP", "B.ZIP", "C.ZIP"):
                    self.upload(name)
                b = self.board.upload / "B.ZIP"
                moved = self.board.upload / "B_LATER.ZIP"
                # The board's own interpreter takes B.ZIP away once A.ZIP's add line comes.
                action = f"{how} {b}" + (f" {moved}" if how == "mv" else "")
                comspec = interpreter_wrapper(self.board, (
                    'case "$LINE" in "pkzip -k D:\\UPLOAD\\A.ZIP "*" > nul") ' + action +
                    ";; esac"))
                board_files = self.board_files()
                code, out, err = run(self.board, COMSPEC=comspec)
                self.assertEqual(self.board_files(), board_files)
                self.assertEqual((code, err), (1, b""), out)
                # Redirected, each failure's reason follows its verdict, and the list below
                # "* THE END" gives them all again.
                gone = failed_row(b"B.ZIP", b"no plain file of the folder")
                self.assertEqual(after_banner(out), HEAD + stamped_lines(b"A.ZIP") +
                                 [failed_publicity(b"B.ZIP"), gone] + stamped_lines(b"C.ZIP") +
                                 [END, gone])
                self.assertFalse(b.exists())
                self.assert_stamped_once("A.ZIP")
                self.assert_stamped_once("C.ZIP")
                self.assert_nothing_left()
                if how == "mv":
                    self.assertEqual(moved.read_bytes(), self.originals["B.ZIP"])
                    self.originals["B_LATER.ZIP"] = self.originals.pop("B.ZIP")
                else:
                    b.write_bytes(self.originals["B.ZIP"])  # the caller sends it again
                    os.utime(b, (OLD_TIME, OLD_TIME))
                self.assert_later_runs_finish(["B_LATER.ZIP" if how == "mv" else "B.ZIP"])

    # -- a comment command that fails, a stamp that would not hold ----------------------------

    def pkzip_takes_members_out(self):
        probe = self.board.root / "PROBE"
        probe.mkdir()
        with zipfile.ZipFile(probe / "P.ZIP", "w") as archive:
            archive.writestr("A.TXT", b"a")
            archive.writestr("B.TXT", b"b")
        done = subprocess.run([str(LIBEXEC / "pkzip"), "-d", "C:\\P.ZIP", "B.TXT"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=self.board.env(DOS_DRIVES=f"C={probe}"), cwd=probe)
        ok = done.returncode == 0 and list(members(probe / "P.ZIP")) == ["A.TXT"]
        shutil.rmtree(probe)
        return ok

    def run_with_the_comment_line_of_b(self, action):
        """Uploads A.ZIP, B.ZIP and C.ZIP and runs with the board's own interpreter, which
        does `action` (sh) in place of B.ZIP's comment line. The run must end 1 with the board's
        files as they were and B.ZIP failed after its copy was added; returns the lines that
        follow that verdict."""
        if not self.pkzip_takes_members_out():
            self.skipTest("this pkzip cannot take a member out yet (pkzip -d)")
        for name in ("A.ZIP", "B.ZIP", "C.ZIP"):
            self.upload(name)
        comspec = interpreter_wrapper(self.board, (
            'case "$LINE" in "pkzip -k D:\\UPLOAD\\B.ZIP -z "*) ' + action + ';; esac'))
        board_files = self.board_files()
        code, out, err = run(self.board, COMSPEC=comspec)
        self.assertEqual(self.board_files(), board_files)
        self.assertEqual(code, 1, out)
        lines = after_banner(out)
        through_b = HEAD + stamped_lines(b"A.ZIP") + [
            stamped_lines(b"B.ZIP")[0], status(b"* ADD .ZIP comment to B.ZIP...") + b" Failed!\r\n"]
        self.assertEqual(lines[:len(through_b)], through_b)
        return lines[len(through_b):]

    def test_a_comment_command_that_fails_takes_the_copy_out_again(self):
        after_b = self.run_with_the_comment_line_of_b("exit 1")
        refused = failed_row(b"B.ZIP", b"the comment was refused")
        self.assertEqual(after_b, [refused] + stamped_lines(b"C.ZIP") + [END, refused])
        self.assert_as_it_was("B.ZIP")
        self.assertEqual((self.board.upload / "B.ZIP").stat().st_mtime, OLD_TIME)
        self.assert_nothing_left()
        self.assert_later_runs_finish(["B.ZIP"])

    def test_a_stamp_that_would_not_be_recognised_stops_the_run(self):
        # The board's own interpreter hands B.ZIP another comment than the checked one.
        other = self.board.c / "PCB/MAIN/OTHER.TXT"
        other.write_bytes(COMMENT.replace(b"TULVEXA", b"ELSEBBS"))
        after_b = self.run_with_the_comment_line_of_b(
            "exec " + str(LIBEXEC / "command") +
            ' /C "pkzip -k D:\\UPLOAD\\B.ZIP -z < c:\\pcb\\main\\other.txt >> nul"')
        not_recognised = failed_row(b"B.ZIP", b"its stamp would not be recognised")
        self.assertEqual(after_b, [
            not_recognised,
            b"* ERROR: stamp of B.ZIP would not be recognised, stamping stopped!!!\r\n", END,
            not_recognised])
        # The copy is out again, so no later run can add a second one; C.ZIP was not reached.
        self.assertEqual(members(self.board.upload / "B.ZIP"),
                         members_of_bytes(self.originals["B.ZIP"]))
        self.assert_as_it_was("C.ZIP")
        self.assert_nothing_left()
        other.unlink()
        self.assert_later_runs_finish(["B.ZIP", "C.ZIP"])

    # -- a listing that fails, a working folder off every drive --------------------------------

    def test_a_full_working_folder_ends_the_run_before_any_archive(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        for i in range(40):
            self.upload(f"UPLOAD{i:02}.ZIP", 1)
        config = (self.board.work / "TULVEXA.CNF").read_bytes()
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k", "tulvexa-full",
                                  str(self.board.work)], stderr=subprocess.PIPE)
        if mounted.returncode != 0:
            self.skipTest("tmpfs refused here: " + mounted.stderr.decode(errors="replace"))
        self.addCleanup(subprocess.run, ["umount", "-l", str(self.board.work)],
                        stderr=subprocess.DEVNULL)
        (self.board.work / "TULVEXA.CNF").write_bytes(config)  # fills the one page
        before = tree(self.board.upload)
        board_files = self.board_files()
        code, out, err = run(self.board)
        self.assertEqual(self.board_files(), board_files)
        self.assertEqual(code, 255, out)
        self.assertEqual(after_banner(out)[:3], HEAD[:3])
        self.assertTrue(out.endswith(b"\r\nDisque satur\x82 dans module TULVEXA  \x85 l'adresse "
                                     b"0008:0000\r\n"), out)
        self.assertEqual(sorted(p.name for p in self.board.work.iterdir()), ["TULVEXA.CNF"])
        self.assertEqual(tree(self.board.upload), before)
        subprocess.run(["umount", str(self.board.work)], check=True)
        self.assert_later_runs_finish([f"UPLOAD{i:02}.ZIP" for i in range(40)])

    def test_a_working_folder_off_every_drive_is_refused_before_the_banner(self):
        self.upload("A.ZIP")
        elsewhere = self.board.root / "ELSEWHERE"
        elsewhere.mkdir()
        shutil.copy(self.board.work / "TULVEXA.CNF", elsewhere / "TULVEXA.CNF")
        before = tree(self.board.root)
        code, out, err = run(self.board, cwd=elsewhere)
        self.assertEqual((code, out), (1, b""))
        drives = self.board.env()["DOS_DRIVES"]
        self.assertEqual(err, ("tulvexa: the working folder " + str(elsewhere.resolve()) +
                               " lies on no drive of DOS_DRIVES (\"" + drives + "\"); run it "
                               "from the board's folder or map that folder to a drive\n").encode())
        self.assertEqual(tree(self.board.root), before)
        (elsewhere / "TULVEXA.CNF").unlink()
        elsewhere.rmdir()
        self.assert_later_runs_finish(["A.ZIP"])


def members_of_bytes(data):
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        return {info.filename: archive.read(info) for info in archive.infolist()}


if __name__ == "__main__":
    unittest.main()
