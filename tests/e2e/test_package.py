"""The Debian package as a sysop gets it: built by scripts/package, unpacked, run from there."""
import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile
from pathlib import Path

from board import COMMENT, Board

REPO = Path(__file__).resolve().parents[2]


@unittest.skipUnless(all(shutil.which(tool) for tool in ("dpkg-deb", "dpkg", "dpkg-shlibdeps", "cpack")),
                     "dpkg-deb, dpkg, dpkg-shlibdeps (dpkg-dev) or cpack is not installed")
class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = Path(tempfile.mkdtemp(prefix="tulvexa-package-"))
        built = subprocess.run([str(REPO / "scripts/package")], cwd=REPO, capture_output=True,
                               env={**os.environ, "TULVEXA_PACKAGE_DIR": str(cls.scratch / "build")},
                               timeout=900)
        assert built.returncode == 0, built.stderr.decode(errors="replace")
        cls.deb = next((cls.scratch / "build").glob("tulvexa_*.deb"))
        cls.root = cls.scratch / "root"
        subprocess.run(["dpkg", "-x", str(cls.deb), str(cls.root)], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_the_package_holds_the_programs_the_manual_and_the_documents(self):
        fields = subprocess.run(["dpkg-deb", "-f", str(self.deb), "Package", "Section"],
                                capture_output=True, check=True).stdout.decode()
        self.assertEqual(fields, "Package: tulvexa\nSection: utils\n")
        for path in ("usr/bin/tulvexa", "usr/libexec/tulvexa/command",
                     "usr/libexec/tulvexa/attrib", "usr/libexec/tulvexa/pkzip",
                     "usr/share/man/man1/tulvexa.1.gz", "usr/share/doc/tulvexa/README.md",
                     "usr/share/doc/tulvexa/NEWS", "usr/share/doc/tulvexa/copyright"):
            self.assertTrue((self.root / path).is_file(), path)
        # Installed stripped: no symbol table left.
        symbols = subprocess.run(["nm", str(self.root / "usr/bin/tulvexa")], capture_output=True)
        self.assertIn(b"no symbols", symbols.stderr)

    def test_the_unpacked_program_stamps_with_the_commands_beside_it(self):
        board = Board()
        self.addCleanup(board.cleanup)
        board.zip_upload("GAME.ZIP", {"README.TXT": b"a door game\r\n"})
        program = self.root / "usr/bin/tulvexa"
        done = subprocess.run([str(program)], input=b"D:\\UPLOAD\r\n", capture_output=True,
                              cwd=board.work, env=board.env(), timeout=120)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertIn(b"* ADD .ZIP comment to GAME.ZIP... Ok!\r\n", done.stdout)
        with zipfile.ZipFile(board.upload / "GAME.ZIP") as archive:
            self.assertEqual(archive.comment, COMMENT)
            self.assertEqual(len(archive.namelist()), 2)

    def test_the_unpacked_program_tells_its_version(self):
        done = subprocess.run([str(self.root / "usr/bin/tulvexa"), "--version"],
                              capture_output=True, stdin=subprocess.DEVNULL, timeout=30)
        self.assertEqual(done.returncode, 0)
        self.assertTrue(done.stdout.startswith(b"tulvexa 1."), done.stdout)


class Manual(unittest.TestCase):
    """The manual page renders without a warning of man or groff."""

    @unittest.skipUnless(shutil.which("man"), "man is not installed")
    def test_man_renders_it_without_warnings(self):
        done = subprocess.run(["man", "--warnings", "-l", str(REPO / "docs/tulvexa.1")],
                              capture_output=True, env={**os.environ, "MANROFFSEQ": "",
                                                        "MANWIDTH": "80", "MANPAGER": "cat"})
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        text = done.stdout.decode()
        for part in ("SYNOPSIS", "EXIT STATUS", "DOS_DRIVES", "COMSPEC", "TULVEXA.CNF",
                     "C:\\PCB\\MAIN\\KELVADRO.TXT", "--log FILE", "attrib"):
            self.assertIn(part, text)

    @unittest.skipUnless(shutil.which("groff"), "groff is not installed")
    def test_groff_finds_nothing_to_warn_of(self):
        done = subprocess.run(["groff", "-ww", "-z", "-man", str(REPO / "docs/tulvexa.1")],
                              capture_output=True)
        self.assertEqual((done.returncode, done.stderr), (0, b""))


if __name__ == "__main__":
    unittest.main()
