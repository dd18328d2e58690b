"""The Debian package as a sysop gets it: built by scripts/package, unpacked, run from there."""
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import zipfile
from pathlib import Path

from board import BIN, COMMENT, Board

REPO = Path(__file__).resolve().parents[2]
# The manual page as the build makes it, the version filled in.
MANUAL = BIN.parents[1] / "tulvexa.1"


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

    def test_the_package_holds_the_programs_the_manual_the_documents_and_the_examples(self):
        fields = subprocess.run(["dpkg-deb", "-f", str(self.deb), "Package", "Section"],
                                capture_output=True, check=True).stdout.decode()
        self.assertEqual(fields, "Package: tulvexa\nSection: utils\n")
        doc = "usr/share/doc/tulvexa/"
        for path in ("usr/bin/tulvexa", "usr/libexec/tulvexa/command",
                     "usr/libexec/tulvexa/attrib", "usr/libexec/tulvexa/pkzip",
                     "usr/share/man/man1/tulvexa.1.gz", doc + "README.md.gz", doc + "NEWS.gz",
                     doc + "changelog.gz", doc + "copyright"):
            self.assertTrue((self.root / path).is_file(), path)
        # Documents compressed, the developers' own figures left out.
        shipped = sorted(p.name for p in (self.root / doc).iterdir() if p.is_file())
        self.assertEqual(shipped, ["NEWS.gz", "README.md.gz", "changelog.gz", "copyright"])
        self.assertEqual(gzip.decompress((self.root / doc / "README.md.gz").read_bytes()),
                         (REPO / "README.md").read_bytes())
        self.assertEqual(sorted(p.name for p in (self.root / doc / "examples").iterdir()),
                         sorted(p.name for p in (REPO / "examples").iterdir()))
        # Installed stripped: no symbol table left.
        symbols = subprocess.run(["nm", str(self.root / "usr/bin/tulvexa")], capture_output=True)
        self.assertIn(b"no symbols", symbols.stderr)

    def test_lintian_finds_no_error_or_warning_and_every_override_has_its_reason(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed")
        done = subprocess.run(["lintian", "--info", "--show-overrides", str(self.deb)],
                              capture_output=True, timeout=600)
        lines = done.stdout.decode(errors="replace").splitlines()
        self.assertEqual([line for line in lines if line.startswith(("E:", "W:"))], [],
                         "\n".join(lines))
        for i, line in enumerate(lines):
            if line.startswith("O:"):
                self.assertTrue(i > 0 and lines[i - 1].startswith("N:") and lines[i - 1][2:].strip(),
                                f"an override without its reason: {line}")

    def test_every_library_the_programs_link_is_a_dependency(self):
        depends = subprocess.run(["dpkg-deb", "-f", str(self.deb), "Depends"], capture_output=True,
                                 check=True).stdout.decode()
        wanted = {re.split(r"[ (]", item.strip())[0] for item in depends.split(",") if item.strip()}
        libraries = set()
        for program in ("usr/bin/tulvexa", "usr/libexec/tulvexa/command",
                        "usr/libexec/tulvexa/attrib", "usr/libexec/tulvexa/pkzip"):
            dynamic = subprocess.run(["objdump", "-p", str(self.root / program)],
                                     capture_output=True, check=True).stdout.decode()
            libraries |= set(re.findall(r"^\s*NEEDED\s+(\S+)$", dynamic, re.M))
        for library in sorted(libraries):
            with self.subTest(library=library):
                found = subprocess.run(["dpkg", "-S", f"*/{library}"], capture_output=True)
                owners = {line.split(":")[0] for line in found.stdout.decode().splitlines()}
                self.assertTrue(owners & wanted, f"{library} comes with {owners}, Depends: {depends}")

    def test_the_version_and_the_licence_are_told_alike_everywhere(self):
        version = subprocess.run(["dpkg-deb", "-f", str(self.deb), "Version"], capture_output=True,
                                 check=True).stdout.decode().strip()
        said = subprocess.run([str(self.root / "usr/bin/tulvexa"), "--version"],
                              capture_output=True, stdin=subprocess.DEVNULL, timeout=30).stdout.decode()
        self.assertEqual(said.splitlines()[0], f"tulvexa {version}")
        self.assertIn("MIT License", said)
        manual = gzip.decompress((self.root / "usr/share/man/man1/tulvexa.1.gz").read_bytes()).decode()
        self.assertIn(f'"tulvexa {version}"', manual.splitlines()[0])
        changelog = gzip.decompress(
            (self.root / "usr/share/doc/tulvexa/changelog.gz").read_bytes()).decode()
        self.assertTrue(changelog.startswith(f"tulvexa ({version}) "), changelog)
        news = gzip.decompress((self.root / "usr/share/doc/tulvexa/NEWS.gz").read_bytes()).decode()
        sections = [line for line in news.splitlines() if re.match(r"^\d+\.\d+", line)]
        self.assertTrue(sections[0].startswith(f"{version} "), sections)
        copyright_ = (self.root / "usr/share/doc/tulvexa/copyright").read_text()
        self.assertIn("Copyright: 2026-2027 the tulvexa developers", copyright_)
        self.assertIn("License: Expat", copyright_)
        licence = (REPO / "LICENSE").read_text()
        self.assertTrue(licence.startswith("MIT License"))
        self.assertIn("the tulvexa developers", licence)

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


class Manual(unittest.TestCase):
    """The manual page renders without a warning of man or groff."""

    @unittest.skipUnless(shutil.which("man"), "man is not installed")
    def test_man_renders_it_without_warnings(self):
        done = subprocess.run(["man", "--warnings", "-l", str(MANUAL)],
                              capture_output=True, env={**os.environ, "MANROFFSEQ": "",
                                                        "MANWIDTH": "80", "MANPAGER": "cat"})
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        text = done.stdout.decode()
        for part in ("SYNOPSIS", "EXIT STATUS", "DOS_DRIVES", "COMSPEC", "TULVEXA.CNF",
                     "C:\\PCB\\MAIN\\KELVADRO.TXT", "--log FILE", "attrib", "--no-wait",
                     "UNATTENDED RUNS"):
            self.assertIn(part, text)

    @unittest.skipUnless(shutil.which("groff"), "groff is not installed")
    def test_groff_finds_nothing_to_warn_of(self):
        done = subprocess.run(["groff", "-ww", "-z", "-man", str(MANUAL)],
                              capture_output=True)
        self.assertEqual((done.returncode, done.stderr), (0, b""))


if __name__ == "__main__":
    unittest.main()
