"""Runs in a real 80x25 terminal under tmux, typed at and read as a person would."""
import unittest
import zipfile

from board import COMMENT, Board
from terminal import TmuxScreen

TITLE = "                           TULVEXA v1.O"


def normal_mode(stty):
    """The terminal is cooked again: line editing, echo and signals on."""
    flags = set(stty.split())
    return {"icanon", "echo", "isig"} <= flags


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
        code, stty = screen.exit_status()
        self.assertEqual(code, 0)
        self.assertTrue(normal_mode(stty), stty)
        for name in ("ONE.ZIP", "TWO.ZIP"):
            with zipfile.ZipFile(self.board.upload / name) as archive:
                self.assertEqual(archive.comment, COMMENT)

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


if __name__ == "__main__":
    unittest.main()
