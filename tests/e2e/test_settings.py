"""Runs with standard input and output redirected: configuration, reference and prompt."""
import unittest

from board import Board, CRLF, after_banner

PROMPT = b"* ZIP directory (D:\\UPLOAD) >> "
OPENED = [b"* Keep original .ZIP file date... Ok!\r\n", b"* Open config file... Ok!\r\n"]


def report(text, place):
    return [CRLF, text + b" dans module TULVEXA  \x85 l'adresse " + place + CRLF]


class Settings(unittest.TestCase):
    def setUp(self):
        self.board = Board()
        self.addCleanup(self.board.cleanup)

    def test_missing_configuration_takes_the_failure_exit_and_leaves_nothing(self):
        (self.board.work / "TULVEXA.CNF").unlink()
        code, out = self.board.run()
        self.assertEqual(code, 0)
        self.assertEqual(after_banner(out), [
            b"* Keep original .ZIP file date... Ok!\r\n",
            # Redirected output is the printed text alone: the move to the next row that the
            # screen makes for a message that does not fit is no part of it.
            b"* Open config file... * ERROR: config file not found or access denied!!! "
            b"(TULVEXA.CNF)\r\n"])
        self.assertEqual(self.board.leftovers(), [])
        self.assertFalse((self.board.work / "TULVEXA.CNF").exists())

    def test_empty_configuration_is_deleted_and_reported_like_a_missing_one(self):
        self.board.configure(b"")
        code, out = self.board.run()
        self.assertEqual(code, 0)
        self.assertIn(b"* ERROR: config file not found or access denied!!! (TULVEXA.CNF)\r\n", out)
        self.assertFalse((self.board.work / "TULVEXA.CNF").exists())

    def test_entries_on_one_line_first_quoted_and_lower_case(self):
        # Both entries on the first line; the second line is never read.
        self.board.configure(b'"c:\\pcb\\main\\kelvadro.txt" , c:\\ads\\promo.txt\r\nIGNORED\r\n')
        (self.board.upload / "EMPTY.TXT").write_bytes(b"")
        code, out = self.board.run()
        # The folder holds no archive: the run gets as far as the list (and fails there, 53).
        self.assertEqual(code, 255)
        lines = after_banner(out)
        self.assertEqual(lines[:2], OPENED)
        self.assertEqual(lines[2], PROMPT + b"D:\\UPLOAD\r\n")

    def test_a_reply_of_two_items_is_asked_again(self):
        code, out = self.board.run(reply=b"D:\\UP,LOAD\n\n")
        self.assertEqual(code, 255)
        self.assertEqual(after_banner(out)[2:], [
            PROMPT + b"D:\\UP,LOAD\r\n",
            CRLF,
            b"Recommencer depuis le d\x82but\r\n",
            PROMPT + b"\r\n",
        ] + report(b"Appel de fonction interdit", b"0007:0000"))

    def test_an_empty_reply_is_illegal_function_call(self):
        code, out = self.board.run(reply=b"   \r\n")
        self.assertEqual(code, 255)
        self.assertEqual(after_banner(out)[2:], [PROMPT + b"   \r\n"] +
                         report(b"Appel de fonction interdit", b"0007:0000"))

    def test_input_ending_at_the_prompt_is_input_past_end_of_file(self):
        code, out = self.board.run(reply=b"")
        self.assertEqual(code, 255)
        self.assertTrue(out.endswith(b"L'entr\x82e d\x82passe la fin de fichier. dans module "
                                     b"TULVEXA  \x85 l'adresse 0007:0000\r\n"), out)

    def test_missing_reference_is_file_not_found_and_nothing_is_created(self):
        self.board.configure(b"C:\\PCB\\MAIN\\NOSUCH.ZIP\r\nC:\\ADS\\PROMO.TXT\r\n")
        code, out = self.board.run()
        self.assertEqual(code, 255)
        self.assertEqual(after_banner(out), OPENED + report(b"Fichier introuvable", b"0006:0000"))
        self.assertFalse((self.board.c / "PCB/MAIN/NOSUCH.ZIP").exists())

    def test_short_reference_is_bad_record_number(self):
        (self.board.c / "SHORT.ZIP").write_bytes(b"x" * 78)
        self.board.configure(b"C:\\SHORT.ZIP\r\nC:\\ADS\\PROMO.TXT\r\n")
        code, out = self.board.run()
        self.assertEqual(code, 255)
        self.assertEqual(after_banner(out), OPENED + report(b"Num\x82ro d'enregistrement incorrect",
                                                            b"0006:0000"))

    def test_one_entry_only_is_input_past_end_of_file(self):
        self.board.configure(b"C:\\PCB\\MAIN\\KELVADRO.TXT\r\n")
        code, out = self.board.run()
        self.assertEqual(code, 255)
        self.assertEqual(after_banner(out), OPENED + report(
            b"L'entr\x82e d\x82passe la fin de fichier.", b"0005:0000"))


if __name__ == "__main__":
    unittest.main()
