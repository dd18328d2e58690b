"""A scratch bulletin board for end-to-end runs: drives, configuration, uploads.

Drive C holds the board (comment file, publicity file, the working folder with TULVEXA.CNF),
drive D the uploads. The programs are the built ones (TULVEXA_BIN, TULVEXA_LIBEXEC).
"""
import os
import shutil
import subprocess
import tempfile
import zipfile
from pathlib import Path

BIN = Path(os.environ.get("TULVEXA_BIN", Path(__file__).resolve().parents[2] / "build/bin/tulvexa"))
LIBEXEC = Path(os.environ.get("TULVEXA_LIBEXEC",
                              Path(__file__).resolve().parents[2] / "build/libexec/tulvexa"))

# A comment of code page 850 art with ANSI colour codes and CR LF line ends, as boards use.
COMMENT = (b"\x1b[1;33m\xc9\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xbb\r\n"
           b"\xba \x1b[36mTULVEXA BBS\x1b[33m \xba  Node 1: +33 1 23 45 67 89 \x82t\x82 comme hiver\r\n"
           b"\xc8\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xbc\x1b[0m\r\n")
PUBLICITY = b"Downloaded from TULVEXA BBS, the board that never sleeps.\r\n" * 3

CRLF = b"\r\n"


class Board:
    def __init__(self):
        self.root = Path(tempfile.mkdtemp(prefix="tulvexa-e2e-"))
        self.c = self.root / "C"
        self.d = self.root / "D"
        self.work = self.c / "BBS"
        self.upload = self.d / "UPLOAD"
        for folder in (self.work, self.upload, self.c / "PCB/MAIN", self.c / "ADS"):
            folder.mkdir(parents=True, exist_ok=True)
        (self.c / "PCB/MAIN/KELVADRO.TXT").write_bytes(COMMENT)
        (self.c / "ADS/PROMO.TXT").write_bytes(PUBLICITY)
        # The comment file ends like every stamped archive, so it serves as the reference.
        self.configure(b"C:\\PCB\\MAIN\\KELVADRO.TXT\r\nc:\\ads\\promo.txt\r\n")

    def cleanup(self):
        for path in self.root.rglob("*"):
            try:
                path.chmod(0o755 if path.is_dir() else 0o644)
            except OSError:
                pass
        shutil.rmtree(self.root, ignore_errors=True)

    def configure(self, content):
        (self.work / "TULVEXA.CNF").write_bytes(content)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if k != "COMSPEC"}
        env["DOS_DRIVES"] = f"C={self.c};D={self.d}"
        env.update(extra)
        return env

    def run(self, reply=b"D:\\UPLOAD\r\n", timeout=120, **env):
        """Runs tulvexa with standard input and output redirected; returns (status, output)."""
        done = subprocess.run([str(BIN)], input=reply, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, cwd=self.work, env=self.env(**env),
                              timeout=timeout)
        self.messages = command_messages(done.returncode, done.stderr)
        return done.returncode, done.stdout

    def zip_upload(self, name, members, comment=None, compression=zipfile.ZIP_DEFLATED):
        path = self.upload / name
        with zipfile.ZipFile(path, "w", compression) as archive:
            for member, data in members.items():
                archive.writestr(member, data)
            if comment is not None:
                archive.comment = comment
        return path

    def leftovers(self):
        """Files a run must not leave in its working folder."""
        return sorted(p.name for p in self.work.iterdir() if p.name != "TULVEXA.CNF")


def command_messages(code, errors):
    """What the commands said on a run's standard error (each line CR LF ended, as they wrote
    it); after a run error, the run's one English line follows them."""
    messages, english, line = errors.partition(b"tulvexa: run error ")
    assert not english or (code == 255 and line.count(b"\n") == 1 and line.endswith(b"\n")), errors
    assert messages == b"" or messages.endswith(CRLF), errors
    return messages


def after_banner(output):
    """The output lines after the ten banner lines, each with its CR LF."""
    lines = output.split(CRLF)
    return [line + CRLF for line in lines[10:-1]] + ([lines[-1]] if lines[-1] else [])


def status(text):
    """A status-row message as redirected output shows it: the 79 blanks that wipe the row first."""
    return b" " * 79 + text


def failed_row(name, reason):
    """A row of the list below "* THE END": a failed archive and why, cut at 79 columns."""
    return (b"* Failed " + name + b": " + reason)[:79] + CRLF


def split_at_the_end(lines):
    """The lines up to "* THE END" (itself included) and the failure rows after it."""
    end = lines.index(b"* THE END\r\n")
    return lines[:end + 1], lines[end + 1:]


def check_archive(test, path):
    """unzip -t and Python's zipfile both accept the archive."""
    tested = subprocess.run(["unzip", "-t", "-qq", str(path)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    test.assertEqual(tested.returncode, 0, tested.stdout.decode(errors="replace"))
    with zipfile.ZipFile(path) as archive:
        test.assertIsNone(archive.testzip())


# Uploads that tests make in more than one file: streamed archives and files that are none.
import io  # noqa: E402
import random  # noqa: E402


class Unseekable(io.RawIOBase):
    """A stream that zipfile cannot seek in, so it writes data descriptors into `target`."""

    def __init__(self, target):
        self.target = target

    def writable(self):
        return True

    def write(self, b):
        return self.target.write(b)


def junk_uploads(archive):
    """Files named like archives that pkzip must refuse, by name: nothing at all, a local
    header's signature alone, random bytes, and `archive` (the bytes of a sound one) cut to half
    and cut by its last ten bytes."""
    return {"EMPTY.ZIP": b"", "FOUR.ZIP": b"PK\x03\x04",
            "RANDOM.ZIP": random.Random(7).randbytes(4000),
            "TRUNC.ZIP": archive[: len(archive) // 2], "CUT.ZIP": archive[:-10]}
