"""A board that changes its advertisement three times, each change with its own comment, publicity
file and reference, each followed by a --restamp run that names the publicity files used before:
every archive ends with exactly one copy (of the newest publicity) and the newest comment, its
other members byte for byte as uploaded and its date kept; a member that looks like a copy but
holds other data stays; a second restamp run changes nothing."""
import os
import re
import subprocess
import unittest
import zipfile

from board import BIN, COMMENT, Board, check_archive
from nodes import Nodes, stamp_state

OLD_DATE = 946684800  # 2000-01-01, the uploads' date

# Three advertisements: (comment, publicity file, its bytes, reference file).
ADS = [
    (b"\x1b[1;33m\xc9\xcd\xcd\xbb TULVEXA BBS \xba +33 1 23 45 67 89, 300-2400 baud, "
     b"open from 22h to 7h \xc8\xcd\xcd\xbc\x1b[0m\r\n",
     "AD1.TXT", b"Downloaded from TULVEXA BBS, +33 1 23 45 67 89.\r\n" * 2, "REF1.TXT"),
    (b"\x1b[1;32m\xc9\xcd\xcd\xbb TULVEXA BBS \xba +33 1 98 76 54 32, 14400 baud now, "
     b"open day and night \xc8\xcd\xcd\xbc\x1b[0m\r\n",
     "AD2.ANS", b"\x1b[1;32mTULVEXA BBS\x1b[0m: a new number, +33 1 98 76 54 32\r\n" * 3, "REF2.TXT"),
    (b"\x1b[1;36m\xc9\xcd\xcd\xbb KELVADRO BBS \xba the board's new name, the same nodes, "
     b"telnet kelvadro.example \xc8\xcd\xcd\xbc\x1b[0m\r\n",
     "AD3.TXT", b"KELVADRO BBS (formerly TULVEXA BBS): telnet kelvadro.example\r\n", "REF3.TXT"),
]

# The uploads and their members, as uploaders made them. LOOKALIK.ZIP holds a member in the
# shape of a copy whose data is no copy (a board's own announcement of the same length, say).
UPLOADS = {
    "GAME.ZIP": {"GAME.EXE": b"MZ" + bytes(range(256)) * 40, "README.TXT": b"a door game\r\n" * 30},
    "STORED.ZIP": {"DATA.BIN": os.urandom(5000), "NOTES.TXT": b"stored, not deflated\r\n"},
    "LOOKALIK.ZIP": {"Q7ZK03LB.TXT": b"X" * len(ADS[0][2]), "FILE_ID.DIZ": b"a lookalike\r\n"},
}


def copy_of(data, publicity):
    """Whether `data` is a run's copy of `publicity`: the file, or the file with its last byte
    made zero, then 0 to 77 zero bytes."""
    n = len(publicity)
    if len(data) < n or len(data) - n > 77 or data[n:].strip(b"\0"):
        return False
    return data[:n - 1] == publicity[:n - 1] and data[n - 1] in (publicity[n - 1], 0)


class Restamp(unittest.TestCase):
    def setUp(self):
        self.board = Board()
        self.addCleanup(self.board.cleanup)
        self.log = self.board.root / "tulvexa.log"
        self.ads = self.board.c / "ADS"

    def change_to(self, index):
        """The sysop's change to advertisement `index`: new comment, publicity and reference."""
        comment, publicity, data, reference = ADS[index]
        (self.board.c / "PCB/MAIN/KELVADRO.TXT").write_bytes(comment)
        (self.ads / publicity).write_bytes(data)
        (self.ads / reference).write_bytes(comment)
        self.board.configure(f"C:\\ADS\\{reference}\r\nC:\\ADS\\{publicity}\r\n".encode())

    def tulvexa(self, *arguments, output=False, **env):
        done = subprocess.run([str(BIN), *arguments, "D:\\UPLOAD"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.board.work,
                              env=self.board.env(TULVEXA_LOG=str(self.log), **env), timeout=120)
        said = done.stderr.decode(errors="replace")
        return (done.returncode, said, done.stdout) if output else (done.returncode, said)

    def upload(self, name, members, stored=False):
        path = self.board.zip_upload(name, members, compression=zipfile.ZIP_STORED if stored
                                     else zipfile.ZIP_DEFLATED)
        os.utime(path, (OLD_DATE, OLD_DATE))

    def uploads(self):
        return {p.name: (p.read_bytes(), p.stat().st_mtime) for p in self.board.upload.iterdir()}

    def copies(self, archive):
        """The names of the members of `archive` that are copies of any advertisement."""
        names = []
        for info in archive.infolist():
            ext = info.filename[-3:]
            if not re.fullmatch(r"[A-Z0-9]{8}\.[A-Z]{3}", info.filename):
                continue
            data = archive.read(info)
            if any(p.endswith(ext) and copy_of(data, d) for _, p, d, _ in ADS):
                names.append(info.filename)
        return names

    def members_of(self, *names):
        """Each upload's members as uploaded: their data and the fields a stamp must keep."""
        members = {}
        for name in names:
            with zipfile.ZipFile(self.board.upload / name) as archive:
                members[name] = {
                    i.filename: {"data": archive.read(i),
                                 "fields": (i.CRC, i.compress_type, i.compress_size,
                                            i.date_time, i.extra)}
                    for i in archive.infolist()}
        return members

    def check_board(self, index, originals):
        comment, publicity, data, _ = ADS[index]
        for name, members in originals.items():
            path = self.board.upload / name
            check_archive(self, path)
            self.assertEqual(path.stat().st_mtime, OLD_DATE, name)
            with zipfile.ZipFile(path) as archive:
                self.assertEqual(archive.comment, comment, name)
                copies = self.copies(archive)
                self.assertEqual(len(copies), 1, f"{name}: {copies}")
                self.assertTrue(copies[0].endswith(publicity[-3:]), name)
                self.assertTrue(copy_of(archive.read(copies[0]), data), name)
                # Every member of the upload as it came: data, and its records' fields.
                kept = {i.filename: i for i in archive.infolist() if i.filename != copies[0]}
                self.assertEqual(sorted(kept), sorted(members), name)
                for member, info in members.items():
                    self.assertEqual(archive.read(member), info["data"], f"{name}: {member}")
                    now = kept[member]
                    self.assertEqual((now.CRC, now.compress_type, now.compress_size,
                                      now.date_time, now.extra),
                                     info["fields"], f"{name}: {member}")

    def test_three_advertisements_each_followed_by_a_restamp(self):
        for name, members in UPLOADS.items():
            self.upload(name, members, stored=name == "STORED.ZIP")
        originals = self.members_of(*UPLOADS)

        self.change_to(0)
        self.assertEqual(self.tulvexa()[0], 0)
        self.check_board(0, originals)

        # The second advertisement. An upload stamped once more before the sysop knew to
        # restamp carries two copies (the first and the second); one that comes in now, none.
        self.change_to(1)
        self.assertEqual(self.tulvexa()[0], 0)
        os.replace(self.board.upload / "GAME.ZIP", self.board.upload / "TWICE.ZIP")
        originals["TWICE.ZIP"] = originals.pop("GAME.ZIP")
        self.upload("NEW.ZIP", {"NEW.TXT": b"a fresh upload\r\n"})
        originals.update(self.members_of("NEW.ZIP"))
        with zipfile.ZipFile(self.board.upload / "TWICE.ZIP") as archive:
            self.assertEqual(len(self.copies(archive)), 2)
        # The third advertisement, and back to one copy each: a restamp naming both.
        self.change_to(2)
        status, said, output = self.tulvexa("--dry-run", "--restamp", "C:\\ADS\\AD1.TXT",
                                            "--restamp", str(self.ads / "AD2.ANS"), output=True)
        self.assertEqual(status, 0, said)
        # Redirected, the screen's lines name them too, under the archive's row.
        self.assertRegex(output, rb"\* Would stamp TWICE\.ZIP\r\n\* Would replace "
                                 rb"[A-Z0-9]{8}\.TXT [A-Z0-9]{8}\.ANS\r\n")
        self.assertRegex(output, rb"\* Would stamp NEW\.ZIP\r\n {79}")
        log = self.log.read_text()
        self.assertRegex(log, r"would stamp \S+TWICE\.ZIP \(TWICE\.ZIP\): would replace old "
                              r"copies [A-Z0-9]{8}\.TXT, [A-Z0-9]{8}\.ANS\n")
        self.assertRegex(log, r"would stamp \S+NEW\.ZIP \(NEW\.ZIP\)\n")
        before = self.uploads()
        self.assertEqual(sorted(p.name for p in self.board.upload.iterdir()), sorted(before))

        # The variable's form, as a cron line would set it.
        status, said = self.tulvexa(TULVEXA_RESTAMP=f"C:\\ADS\\AD1.TXT;{self.ads / 'AD2.ANS'}")
        self.assertEqual(status, 0, said)
        self.check_board(2, originals)
        self.assertRegex(self.log.read_text(),
                         r"stamped \S+TWICE\.ZIP \(TWICE\.ZIP\): old copies taken out: "
                         r"[A-Z0-9]{8}\.TXT, [A-Z0-9]{8}\.ANS\n")
        # LOOKALIK.ZIP's member in the shape of a copy is no copy, and stays.
        with zipfile.ZipFile(self.board.upload / "LOOKALIK.ZIP") as archive:
            self.assertEqual(archive.read("Q7ZK03LB.TXT"), UPLOADS["LOOKALIK.ZIP"]["Q7ZK03LB.TXT"])

        # Once more: every archive carries the current stamp, and nothing changes.
        stamped = self.uploads()
        status, said = self.tulvexa("--restamp", "C:\\ADS\\AD1.TXT", "--restamp", "C:\\ADS\\AD2.ANS")
        self.assertEqual(status, 0, said)
        self.assertEqual(self.uploads(), stamped)
        self.assertEqual(sorted(p.name for p in self.board.upload.iterdir()), sorted(stamped))
        self.assertEqual(self.board.leftovers(), [])

    def test_a_restamp_after_each_change(self):
        self.upload("A.ZIP", {"A.TXT": b"first upload\r\n" * 20})
        self.upload("B.ZIP", {"B.TXT": b"second upload\r\n" * 20, "C.TXT": b"more\r\n"})
        originals = self.members_of("A.ZIP", "B.ZIP")
        self.change_to(0)
        self.assertEqual(self.tulvexa()[0], 0)
        olds = []
        for index in (1, 2):
            olds.append(f"C:\\ADS\\{ADS[index - 1][1]}")
            self.change_to(index)
            arguments = [word for old in olds for word in ("--restamp", old)]
            status, said = self.tulvexa(*arguments)
            self.assertEqual(status, 0, said)
            self.check_board(index, originals)
        self.assertEqual(self.board.leftovers(), [])
        self.assertEqual(sorted(p.name for p in self.board.upload.iterdir()), ["A.ZIP", "B.ZIP"])

    def test_old_files_that_cannot_be_used_are_refused_before_anything_changes(self):
        self.upload("A.ZIP", {"A.TXT": b"an upload\r\n" * 20})
        self.change_to(0)
        (self.ads / "EMPTY.TXT").write_bytes(b"")
        (self.ads / "FOLDER").mkdir()
        outside = self.board.root / "OUTSIDE.TXT"
        outside.write_bytes(b"not on a drive\r\n")
        before = self.uploads()
        cases = [
            (["--restamp", "C:\\ADS\\AD1.TXT"], 1, "is the board's publicity file"),
            (["--restamp", str(self.ads / "AD1.TXT")], 1, "is the board's publicity file"),
            (["--restamp", "C:\\ADS\\EMPTY.TXT"], 1, "old publicity file is empty"),
            (["--restamp", "C:\\ADS\\GONE.TXT"], 2, "names no"),
            (["--restamp", str(self.ads / "FOLDER")], 2, "names a folder"),
            (["--restamp", str(outside)], 2, "on no drive of DOS_DRIVES"),
            (["--restamp", ""], 2, "--restamp needs a file name"),
        ]
        for arguments, expected, words in cases:
            status, said = self.tulvexa(*arguments)
            self.assertEqual(status, expected, f"{arguments}: {said}")
            self.assertIn(words, said, arguments)
            self.assertEqual(self.uploads(), before, arguments)
        self.assertFalse((self.board.upload / ".tulvexa-stamp").exists())


OLD_COMMENT = (b"\x1b[1;32m\xc9\xcd\xcd\xbb TULVEXA BBS \xba the old number, +33 1 11 11 11 11, "
               b"still in the uploads \xc8\xcd\xcd\xbc\x1b[0m\r\n")
OLD_PUBLICITY = b"Downloaded from TULVEXA BBS, +33 1 11 11 11 11 (old).\r\n" * 2


class KilledRestamp(unittest.TestCase):
    """A restamp killed at each of its lines, on a board of two nodes: the next runs finish it,
    and each upload ends with the new copy alone and the new comment, nothing left anywhere."""

    def kill_at(self, when, which, left_with):
        nodes = Nodes(count=2)
        self.addCleanup(nodes.cleanup)
        (nodes.board / "ADS/OLD.TXT").write_bytes(OLD_PUBLICITY)
        nodes.board_files.append("ADS/OLD.TXT")
        names = ("A.ZIP", "B.ZIP")
        for i, name in enumerate(names):
            members = {"README.TXT": f"{name} upload\r\n".encode() * 30,
                       "DATA.BIN": os.urandom(500 + 40 * i)}
            path = nodes.zip_upload(name, members)
            # Stamped by the board as it was: the old copy (its last byte zero, padded) and the
            # old comment.
            with zipfile.ZipFile(path, "a", zipfile.ZIP_DEFLATED) as archive:
                archive.writestr(f"K3M9P2Q{i}.TXT", OLD_PUBLICITY[:-1] + b"\0" * (1 + 5 * i))
                archive.comment = OLD_COMMENT
            nodes.originals[name] = (path.read_bytes(), members)
        os.environ["TULVEXA_RESTAMP"] = "C:\\ADS\\OLD.TXT"
        self.addCleanup(os.environ.pop, "TULVEXA_RESTAMP", None)

        def act(moment, line, status, run):
            if moment == when and line.startswith("pkzip -k D:\\UPLOAD\\A.ZIP") and which(line):
                run.kill()
                return "skip"
        code, _ = nodes.stepped(1, act)
        self.assertEqual(code, -9)
        # As the kill left it: the old stamp whole, or the new one whole.
        original, members = nodes.originals["A.ZIP"]
        if left_with == "the old stamp":
            self.assertEqual((nodes.upload / "A.ZIP").read_bytes(), original)
        else:
            self.assertEqual(stamp_state(nodes.upload / "A.ZIP", original, members), "stamped once")
        for n in (2, 1):
            self.assertEqual(nodes.run(n)[0], 0)
        for name in names:
            original, members = nodes.originals[name]
            self.assertEqual(stamp_state(nodes.upload / name, original, members), "stamped once",
                             name)
            with zipfile.ZipFile(nodes.upload / name) as archive:
                self.assertEqual(archive.comment, COMMENT, name)
        self.assertEqual(nodes.left(names), [])
        before = nodes.snapshot()
        self.assertEqual(nodes.run(2)[0], 0)
        self.assertEqual(nodes.snapshot(), before)

    def test_killed_before_the_add(self):
        self.kill_at("before", lambda line: " -o " in line, "the old stamp")

    def test_killed_once_the_take_outs_and_the_copy_are_staged(self):
        self.kill_at("after", lambda line: " -o " in line, "the old stamp")

    def test_killed_once_the_stamp_is_written_before_its_check(self):
        self.kill_at("after", lambda line: " -z " in line, "the new stamp")


if __name__ == "__main__":
    unittest.main()
