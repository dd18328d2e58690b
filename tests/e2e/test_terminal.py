"""Runs in a real 80x25 terminal under tmux, typed at and read as a person would."""
import os
import re
import shlex
import shutil
import signal
import subprocess
import time
import unittest
import zipfile
from pathlib import Path
from unittest import mock

import terminal
from board import BIN, COMMENT, LIBEXEC, Board
from terminal import TmuxScreen, TmuxScreenWith

TITLE = "                           TULVEXA v1.O"
TITLE_ROW_5 = ("\u00bd" * 14 + " \u2502 \u2502  \u2502 \u2502 \u2502 \u2502 \u2502 \u2502  "
               "\u2502 \u2502  \u2502 \u2502 \u2502  __\u2502   \\  /   \u2502  _  \u2502" + "\u00bd" * 14)


def normal_mode(stty):
    """The terminal is cooked again: line editing, echo and signals on."""
    flags = set(stty.split())
    return {"icanon", "echo", "isig"} <= flags



def assert_ended_with_both_stamped(test, screen):
    """The run ended 0, the terminal is in its normal mode again, and ONE.ZIP and TWO.ZIP
    carry the comment."""
    code, stty = screen.exit_status()
    test.assertEqual(code, 0)
    test.assertTrue(normal_mode(stty), stty)
    for name in ("ONE.ZIP", "TWO.ZIP"):
        with zipfile.ZipFile(test.board.upload / name) as archive:
            test.assertEqual(archive.comment, COMMENT)

@unittest.skipUnless(TmuxScreen.available(), "tmux is not installed")
class Terminal(unittest.TestCase):
    def setUp(self):
        self.board = Board()
        self.addCleanup(self.board.cleanup)

    def screen(self):
        screen = TmuxScreen(self.board)
        self.addCleanup(screen.close)
        return screen

    def test_a_run_typed_at_the_prompt_stamps_and_restores_the_terminal(self):
        for name in ("ONE.ZIP", "TWO.ZIP"):
            self.board.zip_upload(name, {"A.TXT": b"data " * 100})
        screen = self.screen()
        rows = screen.wait_for_row(13, "* ZIP directory (D:\\UPLOAD) >>")
        self.assertEqual(rows[0], TITLE)
        self.assertEqual(rows[10], "* Keep original .ZIP file date... Ok!")
        self.assertEqual(rows[11], "* Open config file... Ok!")
        # The banner's frame: lines 3-8 are 79 characters wide, line 9 ends the rule.
        self.assertTrue(rows[8].endswith("[BBS UTILITY]="), rows[8])
        self.assertEqual(len(rows[8]), 79)
        self.assertEqual(rows[9], "")

        screen.type("D:\\UPLOAD", "Enter")
        rows = screen.wait_for_row(17, "* THE END")
        self.assertEqual(rows[12], "* ZIP directory (D:\\UPLOAD) >> D:\\UPLOAD")
        self.assertEqual(rows[13], "* Search files in D:\\UPLOAD\\*.ZIP ...... Ok!")
        self.assertEqual(rows[14], "* Use [ESC] to abort!")
        # Both archives wrote the status row; the last message is what remains of them.
        self.assertEqual(rows[15], "* ADD .ZIP comment to TWO.ZIP... Ok!")
        assert_ended_with_both_stamped(self, screen)

    def test_esc_stops_the_run_after_the_archive_in_hand(self):
        names = [f"A{i:03}.ZIP" for i in range(200)]
        for name in names:
            self.board.zip_upload(name, {"A.TXT": b"data"})
        screen = self.screen()
        screen.wait_for_row(13, "* ZIP directory (D:\\UPLOAD) >>")
        screen.type("D:\\UPLOAD", "Enter", "Escape")
        rows = screen.wait_for_row(18, "* THE END")
        self.assertEqual(rows[16], "* Abort!")
        self.assertEqual(screen.exit_status()[0], 0)
        stamped = [name for name in names
                   if zipfile.ZipFile(self.board.upload / name).comment == COMMENT]
        # The Esc typed ahead is found after the first stamped archive, which is finished first.
        self.assertGreaterEqual(len(stamped), 1)
        self.assertLess(len(stamped), len(names))
        self.assertEqual(stamped, names[:len(stamped)])
        self.assertEqual(rows[15], f"* ADD .ZIP comment to {stamped[-1]}... Ok!")
        self.assertEqual(self.board.leftovers(), [])

    def test_banner_colours_are_bright_white_then_light_grey(self):
        screen = self.screen()
        screen.wait_for_row(13, "* ZIP directory (D:\\UPLOAD) >>")
        colored = screen.colored_rows()
        self.assertRegex(colored[0], r"\x1b\[[0-9;]*97[0-9;]*m")
        self.assertRegex(colored[10], r"\x1b\[[0-9;]*37[0-9;]*m|\x1b\[39m|^\* Keep")
        screen.type("C-c")
        screen.wait_for(lambda rows: any("*Rupture*" in row for row in rows))
        screen.type("x")
        code, stty = screen.exit_status()
        self.assertEqual(code, 0)
        self.assertTrue(normal_mode(stty), stty)

    def test_missing_configuration_shows_the_error_on_the_next_row(self):
        (self.board.work / "TULVEXA.CNF").unlink()
        screen = self.screen()
        rows = screen.wait_for_row(13, "* ERROR: config file not found or access denied!!! "
                                       "(TULVEXA.CNF)")
        self.assertEqual(rows[11], "* Open config file...")
        code, stty = screen.exit_status()
        # One bell before the message and one after it.
        sent = screen.output(until=lambda sent: sent.count(b"\a") >= 2)
        self.assertEqual(sent.count(b"\a"), 2)
        self.assertLess(sent.index(b"\a"), sent.index(b"* ERROR: config file"))
        self.assertGreater(sent.rindex(b"\a"), sent.index(b"(TULVEXA.CNF)"))
        self.assertEqual(code, 0)
        self.assertTrue(normal_mode(stty), stty)
        self.assertFalse((self.board.work / "TULVEXA.CNF").exists())

    def test_line_editor_keys_fix_a_typing_error(self):
        self.board.zip_upload("FILE.ZIP", {"A.TXT": b"x"})
        screen = self.screen()
        screen.wait_for_row(13, "* ZIP directory (D:\\UPLOAD) >>")
        # Overwrite comes first: Home then "D" replaces the X. Del takes the stray X out; Ins
        # switches to inserting for the missing A.
        screen.type("X:\\UPLXOD", "Home", "D", "End", "Left", "Left", "Left", "DC", "Right",
                    "IC", "A", "Enter")
        rows = screen.wait_for_row(17, "* THE END")
        self.assertEqual(rows[12], "* ZIP directory (D:\\UPLOAD) >> D:\\UPLOAD")
        self.assertEqual(rows[13], "* Search files in D:\\UPLOAD\\*.ZIP ...... Ok!")
        self.assertEqual(rows[15], "* ADD .ZIP comment to FILE.ZIP... Ok!")

    def test_a_board_of_every_kind_of_upload_keeps_every_row(self):
        """Stamped, skipped, refused by pkzip, a link, a folder and a read-only archive: the rows
        stay the program's own, and no command's message is ever sent to the terminal."""
        board = self.board
        board.zip_upload("GOOD.ZIP", {"A.TXT": b"a" * 300})
        board.zip_upload("DONE.ZIP", {"B.TXT": b"b" * 300}, comment=COMMENT)
        (board.upload / "BROKEN.ZIP").write_bytes(b"no archive at all " * 20)
        board.zip_upload("LOCKED.ZIP", {"C.TXT": b"c" * 300}).chmod(0o444)
        (board.upload / "DIR.ZIP").mkdir()
        outside = board.root / "OUTSIDE.ZIP"
        board.zip_upload("OUTSIDE.ZIP", {"D.TXT": b"d" * 300}).rename(outside)
        (board.upload / "LINK.ZIP").symlink_to(outside)
        screen = self.screen()
        screen.wait_for_row(13, "* ZIP directory (D:\\UPLOAD) >>")
        screen.type("D:\\UPLOAD", "Enter")
        rows = screen.wait_for(lambda rows: "* THE END" in rows)
        self.assertEqual(screen.exit_status()[0], 1)  # BROKEN, DIR and LINK failed
        self.assertEqual(rows[10:15], ["* Keep original .ZIP file date... Ok!",
                                       "* Open config file... Ok!",
                                       "* ZIP directory (D:\\UPLOAD) >> D:\\UPLOAD",
                                       "* Search files in D:\\UPLOAD\\*.ZIP ...... Ok!",
                                       "* Use [ESC] to abort!"])
        # The last archive's message on the status row, its verdict on that row.
        self.assertRegex(rows[15], r"^\* (Skip DONE\.ZIP|ADD (internal publicity|\.ZIP comment) "
                                   r"to [A-Z]+\.ZIP\.\.\. (Ok|Failed)!)$")
        self.assertEqual(rows[16], "* THE END")
        # Below it, each failed archive with its reason, a row each: the one place where what a
        # command said shows, in the program's words.
        self.assertEqual(sorted(rows[17:20]), [
            "* Failed BROKEN.ZIP: refused: there is no end of central directory record",
            "* Failed DIR.ZIP: no plain file of the folder",
            "* Failed LINK.ZIP: no plain file of the folder"])
        self.assertEqual(rows[20:24], ["", "", "", ""])
        sent = screen.output(lambda sent: b"THE END" in sent)
        self.assertEqual(sent.count(b"refused"), 1)
        for said in (b"Access denied", b"file(s) copied", b"pkzip", b"unchanged"):
            self.assertNotIn(said, sent)
        for name in ("GOOD.ZIP", "LOCKED.ZIP"):
            self.assertEqual(zipfile.ZipFile(board.upload / name).comment, COMMENT)
        self.assertEqual(zipfile.ZipFile(outside).comment, b"")

    def test_a_started_program_that_writes_to_the_terminal_is_drawn_over(self):
        """A board's interpreter that writes to /dev/tty itself: the screen is drawn whole again
        after each program started for a line."""
        folder = self.board.c / "BIN"
        folder.mkdir()
        noisy = folder / "NOISY"
        noisy.write_text("#!/bin/sh\nprintf '\\033[5;1HNOISY WAS HERE\\r\\n' > /dev/tty\n"
                         f"exec {shlex.quote(str(LIBEXEC / 'command'))} \"$@\"\n")
        noisy.chmod(0o755)
        wrapper = self.board.root / "tulvexa-noisy"
        wrapper.write_text(f"#!/bin/sh\nCOMSPEC='C:\\BIN\\NOISY' exec {shlex.quote(str(BIN))} \"$@\"\n")
        wrapper.chmod(0o755)
        self.board.zip_upload("FILE.ZIP", {"A.TXT": b"a" * 100})
        with mock.patch.object(terminal, "BIN", wrapper):
            screen = self.screen()
        screen.wait_for_row(13, "* ZIP directory (D:\\UPLOAD) >>")
        screen.type("D:\\UPLOAD", "Enter")
        rows = screen.wait_for(lambda rows: "* THE END" in rows)
        self.assertEqual(screen.exit_status()[0], 0)
        rows = screen.rows()
        self.assertEqual(rows[4], TITLE_ROW_5)
        self.assertEqual(rows[15:17], ["* ADD .ZIP comment to FILE.ZIP... Ok!", "* THE END"])
        self.assertEqual([row for row in rows if "NOISY" in row], [])

    def program_and_tty(self, screen):
        """The pid of tulvexa in the pane, and the pane's terminal."""
        shell = int(screen.tmux("display-message", "-t", "t", "-p", "#{pane_pid}"))
        tty = screen.tmux("display-message", "-t", "t", "-p", "#{pane_tty}").decode().strip()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            children = Path(f"/proc/{shell}/task/{shell}/children").read_text().split()
            for child in children:
                if Path(f"/proc/{child}/exe").resolve().name == "tulvexa":
                    return int(child), tty
            time.sleep(0.05)
        raise AssertionError("tulvexa is not running in the pane")

    def test_something_else_drawing_on_the_terminal_is_drawn_over(self):
        """Text that another program writes to the terminal is gone at the next change after a
        size change, or after the program goes on from a stop."""
        self.board.zip_upload("FILE.ZIP", {"A.TXT": b"x"})
        screen = self.screen()
        screen.wait_for_row(13, "* ZIP directory (D:\\UPLOAD) >>")
        pid, tty = self.program_and_tty(screen)
        for typed, disturb in (("D", lambda: os.kill(pid, signal.SIGWINCH)),
                               (":", lambda: os.kill(pid, signal.SIGCONT))):
            with self.subTest(typed=typed):
                with open(tty, "wb", buffering=0) as terminal:
                    terminal.write(b"\x1b[5;1HSOMEONE ELSE WROTE THIS")
                screen.wait_for(lambda rows: "SOMEONE ELSE WROTE THIS" in rows[4])
                disturb()
                screen.type(typed)
                rows = screen.wait_for(lambda rows: "SOMEONE ELSE" not in "".join(rows))
                self.assertEqual(rows[0], TITLE)
        screen.type("\\UPLOAD", "Enter")
        rows = screen.wait_for(lambda rows: "* THE END" in rows)
        self.assertEqual(rows[0], TITLE)
        self.assertEqual(rows[12], "* ZIP directory (D:\\UPLOAD) >> D:\\UPLOAD")
        code, stty = screen.exit_status()
        self.assertEqual(code, 0)
        self.assertTrue(normal_mode(stty), stty)

    def test_run_error_waits_for_a_key_then_exits_255(self):
        screen = self.screen()
        screen.wait_for_row(13, "* ZIP directory (D:\\UPLOAD) >>")
        screen.type("Enter")
        rows = screen.wait_for(lambda rows: any(
            row.startswith("Appuyez sur une touche pour retourner au syst") for row in rows))
        report = [row for row in rows if " dans module TULVEXA " in row]
        self.assertEqual(report, ["Appel de fonction interdit dans module TULVEXA  à l'adresse "
                                  "0007:0000"])
        self.assertFalse(self.board.root.joinpath("exit-status").exists())
        screen.type("q")
        code, stty = screen.exit_status()
        self.assertEqual(code, 255)
        self.assertTrue(normal_mode(stty), stty)
        # The English line is for a standard error that is not the terminal (cron's mail): the
        # terminal has the report already.
        self.assertEqual([row for row in screen.rows() if "run error" in row], [])


if __name__ == "__main__":
    unittest.main()


ESCAPE = b"\x1b"


def lines_shown(text):
    """The lines that a terminal without cursor moves shows for `text`: backspace steps back
    on its line, carriage return goes to its start, a character is written over what is there."""
    lines, line, at = [], [], 0
    for ch in text:
        if ch == "\r":
            at = 0
        elif ch == "\n":
            lines.append("".join(line).rstrip(" "))
            line, at = [], 0
        elif ch == "\b":
            at = max(0, at - 1)
        else:
            line[at:at + 1] = [ch]
            at += 1
    return lines + ["".join(line)]
SGR = re.compile(rb"\x1b\[([0-9;]*)m")


@unittest.skipUnless(TmuxScreen.available(), "tmux is not installed")
class TerminalKinds(unittest.TestCase):
    """What a terminal can show decides how the run shows itself; the run is the same."""

    def setUp(self):
        self.board = Board()
        self.addCleanup(self.board.cleanup)
        self.board.zip_upload("ONE.ZIP", {"A.TXT": b"data " * 100})
        self.board.zip_upload("TWO.ZIP", {"B.TXT": b"more " * 100})

    def run_typed(self, **kwargs):
        """Runs to the end with D:\\UPLOAD typed at the prompt: (screen, bytes sent)."""
        screen = TmuxScreenWith(self.board, **kwargs)
        self.addCleanup(screen.close)
        screen.wait_for(lambda rows: any(r.startswith("* ZIP directory") for r in rows))
        screen.type("D:\\UPL", "BSpace", "LOAD", "Enter")
        screen.wait_for(lambda rows: "* THE END" in rows)
        assert_ended_with_both_stamped(self, screen)
        return screen, screen.output(lambda sent: b"THE END" in sent)

    def test_no_color_keeps_the_screen_without_colour(self):
        screen, sent = self.run_typed(env={"NO_COLOR": "1"})
        self.assertEqual({m.group(1) for m in SGR.finditer(sent)} - {b"0"}, set())
        rows = screen.rows()
        self.assertEqual(rows[0], TITLE)
        self.assertEqual(rows[12], "* ZIP directory (D:\\UPLOAD) >> D:\\UPLOAD")
        self.assertEqual(rows[15], "* ADD .ZIP comment to TWO.ZIP... Ok!")
        coloured = "\n".join(screen.colored_rows())
        self.assertIsNone(re.search(r"\x1b\[[0-9;]*(3[0-7]|9[0-7]|4[0-7])[;m]", coloured), coloured)

    def test_dumb_and_small_terminals_get_the_redirected_lines(self):
        _, redirected = Board.run(self.board_copy())
        # The redirected output, less the blanks that wipe a status row on the screen.
        expected = [line[79:] if line.startswith(" " * 79) else line
                    for line in redirected.decode("cp850").split("\r\n")]
        for kind in ({"term": "dumb"}, {"rows": 20, "columns": 60}):
            with self.subTest(**kind):
                self.setUp()
                _, sent = self.run_typed(**kind)
                self.assertNotIn(ESCAPE, sent)
                # The typed line was kept up to date with backspaces, then printed whole.
                self.assertIn(b"D:\\UPL\b \bLOAD", sent)
                self.assertEqual(lines_shown(sent.decode("utf-8")), expected)

    def test_plain_lines_keep_each_name_with_its_verdict(self):
        """Redirected, and on a dumb terminal: a refused upload's name and its verdict stay one
        line, and what the commands said is no line of the run's."""
        def fill(board):
            board.zip_upload("GOOD.ZIP", {"A.TXT": b"a" * 300})
            (board.upload / "BROKEN.ZIP").write_bytes(b"no archive at all " * 20)
            (board.upload / "LINK.ZIP").symlink_to(board.upload / "GOOD.ZIP")
        redirected_board = self.board_copy()
        fill(redirected_board)
        code, redirected = redirected_board.run()
        self.assertEqual(code, 1)
        lines = redirected.decode("cp850").split("\r\n")
        verdicts = [line.strip() for line in lines if line.strip().startswith("* ADD")]
        self.assertIn("* ADD .ZIP comment to BROKEN.ZIP... Failed!", verdicts)
        self.assertIn("* ADD internal publicity to LINK.ZIP... Failed!", verdicts)
        self.assertIn("* ADD .ZIP comment to GOOD.ZIP... Ok!", verdicts)
        self.assertTrue(all(v.endswith((" Ok!", " Failed!")) for v in verdicts), verdicts)
        # The reason on the line after the verdict, in the program's words.
        shown = [line.strip() for line in lines]
        after = shown[shown.index("* ADD .ZIP comment to BROKEN.ZIP... Failed!") + 1]
        self.assertEqual(after, "* Failed BROKEN.ZIP: refused: there is no end of central "
                                "directory record")
        for said in ("Access denied", "pkzip"):
            self.assertNotIn(said, redirected.decode("cp850"))
            self.assertIn(said.encode(), redirected_board.messages)  # standard error has them

        fill(self.board)  # the same uploads as the redirected board's
        screen = TmuxScreenWith(self.board, term="dumb")
        self.addCleanup(screen.close)
        screen.wait_for(lambda rows: any(r.startswith("* ZIP directory") for r in rows))
        screen.type("D:\\UPLOAD", "Enter")
        screen.wait_for(lambda rows: "* THE END" in rows)
        sent = screen.output(lambda sent: b"THE END" in sent)
        expected = [line[79:] if line.startswith(" " * 79) else line for line in lines]
        self.assertEqual(lines_shown(sent.decode("utf-8")), expected)

    def board_copy(self):
        """A second board like this one, for the redirected run to compare with."""
        other = Board()
        self.addCleanup(other.cleanup)
        other.zip_upload("ONE.ZIP", {"A.TXT": b"data " * 100})
        other.zip_upload("TWO.ZIP", {"B.TXT": b"more " * 100})
        return other

    @unittest.skipUnless(shutil.which("localedef"), "localedef is not installed")
    def test_a_latin1_locale_gets_latin1_text(self):
        locales = self.board.root / "locales"
        locales.mkdir()
        made = subprocess.run(["localedef", "-i", "fr_FR", "-f", "ISO-8859-1",
                               str(locales / "fr_FR.ISO-8859-1")], capture_output=True)
        if not (locales / "fr_FR.ISO-8859-1").exists():
            self.skipTest("no fr_FR locale source: " + made.stderr.decode(errors="replace"))
        _, sent = self.run_typed(env={"LOCPATH": str(locales), "LC_ALL": "fr_FR.ISO-8859-1"})
        # The banner's fill and frame: one-half is in Latin-1, the box line is not.
        self.assertIn(b"\xbd" * 14 + b" | |", sent)
        self.assertNotIn("\u2502".encode(), sent)
        self.assertNotIn("\u00bd".encode(), sent)
