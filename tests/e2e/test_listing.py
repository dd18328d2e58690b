"""Uploads with names a caller can give: each is listed and stamped under a legal 8.3 name."""
import os
import re
import unittest
import zipfile

from board import COMMENT, Board, after_banner, check_archive

LEGAL_83 = re.compile(rb"^[A-Z0-9!#$%&'()\-@^_`{}~\x80-\xff]{1,8}(\.[A-Z0-9!#$%&'()\-@^_`{}~\x80-\xff]{1,3})?$")
STATUS = re.compile(rb"^ {79}\* ADD \.ZIP comment to (.*)\.\.\. (Ok|Failed)!\r\n$")

AWKWARD = [
    b"my upload.zip",            # a blank
    b"a;b&c|d$(x)`y`.zip",       # what a shell would act on
    b">out.zip",                 # a redirection
    b"-rf.zip",                  # a leading dash
    b"a very long upload name from a caller.zip",
    b"con.zip",                  # a DOS device name
    b"NUL.ZIP",
    b"caf\xe9.zip",              # not UTF-8
    b"\xc3\xa9t\xc3\xa9.zip",    # UTF-8 that code page 850 has
    b"Case.zip",                 # two names that differ only in case
    b"CASE.ZIP",
    b"two.dots.zip",
]


class Listing(unittest.TestCase):
    def setUp(self):
        self.board = Board()
        self.addCleanup(self.board.cleanup)

    def test_awkward_names_are_listed_as_distinct_8_3_names_and_stamped(self):
        upload = os.fsencode(self.board.upload)
        for name in AWKWARD:
            path = os.fsdecode(os.path.join(upload, name))
            with zipfile.ZipFile(path, "w") as archive:
                archive.writestr("DATA.TXT", name)
        os.chmod(os.path.join(upload, b"CASE.ZIP"), 0o444)

        code, out = self.board.run()
        self.assertEqual(code, 0, out)
        names = [STATUS.match(line).group(1) for line in after_banner(out) if STATUS.match(line)]
        self.assertEqual(len(names), len(AWKWARD), out)
        self.assertEqual(len(set(names)), len(AWKWARD))
        for name in names:
            self.assertRegex(name, LEGAL_83)
        self.assertNotIn(b"Failed", out)

        # Every upload is stamped in place; nothing else appeared anywhere.
        self.assertEqual(sorted(os.listdir(upload)), sorted(AWKWARD))
        for name in AWKWARD:
            with self.subTest(upload=name):
                path = os.fsdecode(os.path.join(upload, name))
                check_archive(self, path)
                with zipfile.ZipFile(path) as archive:
                    self.assertEqual(archive.comment, COMMENT)
                    self.assertEqual(archive.read("DATA.TXT"), name)
        self.assertEqual(self.board.leftovers(), [])
        self.assertEqual(sorted(os.listdir(self.board.root)), ["C", "D"])


if __name__ == "__main__":
    unittest.main()
