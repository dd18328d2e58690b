"""The command interpreter and attrib as black boxes, in a scratch board with awkward uploads.

Drive C holds the working folder C:\\BBS, drive D the uploads in D:\\UP. Every run checks its
standard error byte for byte: failures go there, so that a list file only ever holds names.
"""
import ast
import errno
import os
import re
import shutil
import socket
import stat
import subprocess
import tempfile
import time
import unittest
import zipfile
from pathlib import Path

from board import CRLF, LIBEXEC

COMMAND = LIBEXEC / "command"
ATTRIB_LINE = r"if exist D:\UP\*.zip attrib -r D:\UP\*.zip > nul"
LIST_LINE = r"if exist D:\UP\*.zip dir D:\UP\*.zip /B > dir.$$$"
NONE_COPIED = b"        0 file(s) copied\r\n"  # what copy says after a failure

# A plain 8.3 DOS name: the characters DOS allows, bytes above 127 among them.
NAME_CHARS = rb"[A-Z0-9!#$%&'()\-@^_`{}~\x80-\xff]"
DOS_NAME = re.compile(NAME_CHARS + rb"{1,8}(\." + NAME_CHARS + rb"{1,3})?\Z")

# Upload names that a shell, a DOS line or a careless listing would take for something else.
AWKWARD = [b"plain.zip", b"my file.zip", b"a;b&c|d.zip", b"$(touch PWNED).zip",
           b"`touch PWNED`.zip", b"x > y.zip", b"a<b.zip", b"-rf.zip", b"--help.zip",
           b"averyveryverylongnameindeed.zip", b"con.zip", b"nul.zip", b"lpt1.zip",
           b"\xff\xfe\x80.zip", b"\xc3\xa9t\xc3\xa9.zip", b"Case.zip", b"CASE.zip", b"case.ZIP",
           b"dot.dot.zip", b"new\nline.zip", b"cr\r.zip", b"tab\t.zip", b"%PATH%.zip",
           b"quote\"s.zip", b"_C dir.zip"]

# A program on PATH that logs the words it was given and echoes its input.
ARGV_LOGGER = """#!/usr/bin/env python3
import os, sys
with open(os.environ["ARGV_LOG"], "a") as log:
    log.write(repr([os.fsencode(word) for word in sys.argv[1:]]) + "\\n")
sys.stdout.buffer.write(b"input:" + sys.stdin.buffer.read())
sys.exit(int(os.environ.get("ARGV_STATUS", "0")))
"""


class Scratch:
    def __init__(self):
        self.root = Path(tempfile.mkdtemp(prefix="tulvexa-command-"))
        self.c, self.d = self.root / "C", self.root / "D"
        self.work, self.up, self.bin = self.c / "BBS", self.d / "UP", self.root / "bin"
        for folder in (self.work, self.up, self.bin, self.c / "ADS"):
            folder.mkdir(parents=True)
        self.log = self.root / "argv.log"
        program = self.bin / "argvlog"
        program.write_text(ARGV_LOGGER)
        program.chmod(0o755)

    def cleanup(self):
        for path in self.root.rglob("*"):
            if not path.is_symlink():
                path.chmod(0o755 if path.is_dir() else 0o644)
        shutil.rmtree(self.root)

    def env(self, **extra):
        env = dict(os.environ)
        env.update(DOS_DRIVES=f"C={self.c};D={self.d}", ARGV_LOG=str(self.log),
                   PATH=f"{self.bin}:{os.environ.get('PATH', '/usr/bin:/bin')}")
        env.update(extra)
        return env

    def logged(self):
        if not self.log.exists():
            return []
        return [ast.literal_eval(line) for line in self.log.read_text().splitlines()]


class Case(unittest.TestCase):
    def setUp(self):
        self.scratch = Scratch()
        self.addCleanup(self.scratch.cleanup)

    def run_command(self, *arguments, program=COMMAND, stdin=b"", err=b"", cwd=None, **env):
        """Status and standard output; standard error must be `err`."""
        done = subprocess.run([str(program), *arguments], input=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, cwd=cwd or self.scratch.work,
                              env=self.scratch.env(**env), timeout=60)
        self.assertEqual(done.stderr, err, arguments)
        return done.returncode, done.stdout

    def line(self, text, **kwargs):
        return self.run_command("/C", text, **kwargs)

    def upload_awkward(self):
        for name in AWKWARD:
            path = os.path.join(os.fsencode(self.scratch.up), name)
            with open(path, "wb") as f:
                f.write(b"PK\x05\x06" + bytes(18))
            os.chmod(path, 0o444)
        (self.scratch.up / "folder.zip").mkdir()
        (self.scratch.up / ".hidden.zip").write_bytes(b"x")
        (self.scratch.up / "readme.txt").write_bytes(b"x")

    def list_file(self):
        """The file that the DOS name DIR.$$$ names: made in upper case, or found in any case."""
        found = [p for p in self.scratch.work.iterdir() if p.name.upper() == "DIR.$$$"]
        return found[0] if found else self.scratch.work / "DIR.$$$"

    def listing(self):
        data = self.list_file().read_bytes()
        self.assertTrue(data.endswith(CRLF), data)
        return data[:-2].split(CRLF)

    def no_intruders(self):
        pwned = [p for p in self.scratch.root.rglob("*") if b"PWNED" == os.fsencode(p.name)]
        self.assertEqual(pwned, [])


class Interpreter(Case):
    def test_the_run_lines_over_awkward_uploads(self):
        self.upload_awkward()
        self.assertEqual(self.line(ATTRIB_LINE), (0, b""))
        for name in AWKWARD:
            mode = os.stat(os.path.join(os.fsencode(self.scratch.up), name)).st_mode
            self.assertTrue(mode & stat.S_IWUSR, name)

        self.assertEqual(self.line(LIST_LINE), (0, b""))
        names = self.listing()
        for name in names:
            self.assertRegex(name, DOS_NAME)
        self.assertEqual(len(set(names)), len(names), names)
        self.assertEqual(len(names), len(AWKWARD) + 1)  # the folder too; hidden entries never
        self.assertIn(b"FOLDER.ZIP", names)
        self.assertIn(b"PLAIN.ZIP", names)

        # Each listed name, put into the lines that follow, is one word naming one entry.
        for name in names:
            path = b"D:\\UP\\" + name
            if name != b"FOLDER.ZIP":  # a folder's name lists what it holds
                self.assertEqual(self.line(os.fsdecode(b"dir " + path + b" /B")),
                                 (0, name + CRLF))
            status, _ = self.line(os.fsdecode(b"argvlog -k " + path + b" Q7ZK03LB.TXT > nul"))
            self.assertEqual(status, 0)
        self.assertEqual(self.scratch.logged(), [[b"-k", b"D:\\UP\\" + n, b"Q7ZK03LB.TXT"]
                                                 for n in names])
        self.no_intruders()
        self.assertEqual(sorted(p.name for p in self.scratch.work.iterdir()), ["DIR.$$$"])

    def test_a_stale_list_is_replaced_and_none_is_made_for_no_match(self):
        (self.scratch.work / "dir.$$$").write_bytes(b"OLD.ZIP\r\n" * 100)
        (self.scratch.up / "new.zip").write_bytes(b"x")
        self.assertEqual(self.line(LIST_LINE), (0, b""))
        self.assertEqual(self.listing(), [b"NEW.ZIP"])

        self.list_file().unlink()
        (self.scratch.up / "new.zip").unlink()
        self.assertEqual(self.line(LIST_LINE), (0, b""))
        self.assertEqual(self.line(ATTRIB_LINE), (0, b""))
        self.assertFalse(self.list_file().exists())

    def test_the_tail_may_come_in_any_number_of_words(self):
        (self.scratch.up / "a.zip").write_bytes(b"x")
        for arguments in (["/C", LIST_LINE], ["/C " + LIST_LINE], ["/c", *LIST_LINE.split(" ")]):
            self.list_file().unlink(missing_ok=True)
            self.assertEqual(self.run_command(*arguments), (0, b""), arguments)
            self.assertEqual(self.listing(), [b"A.ZIP"], arguments)

    def test_the_copy_line(self):
        publicity = bytes(range(256)) * 4
        (self.scratch.c / "ADS/PROMO.TXT").write_bytes(publicity)
        (self.scratch.work / "Q7ZK03LB.TXT").write_bytes(b"an older and longer copy" * 100)
        self.assertEqual(self.line(r"copy /Y C:\ADS\PROMO.TXT Q7ZK03LB.TXT > nul"), (0, b""))
        self.assertEqual((self.scratch.work / "Q7ZK03LB.TXT").read_bytes(), publicity)
        self.assertEqual(self.line(r"copy /Y c:\ads\promo.txt 12345678.TXT"),
                         (0, b"        1 file(s) copied\r\n"))
        self.assertEqual((self.scratch.work / "12345678.TXT").read_bytes(), publicity)
        self.assertEqual(self.line(r"copy C:\ADS\PROMO.TXT 12345678.TXT", stdin=b"n\r\n"),
                         (0, b"Overwrite 12345678.TXT (Yes/No/All)?\r\n        0 file(s) copied\r\n"))

        # The failure goes to standard error, the count where the line sends its output.
        self.assertEqual(self.line(r"copy /Y C:\ADS\MISSING.TXT ABCDEFGH.TXT > C.LOG",
                                   err=b"File not found\r\n"), (53, b""))
        self.assertFalse((self.scratch.work / "ABCDEFGH.TXT").exists())
        self.assertEqual((self.scratch.work / "C.LOG").read_bytes(), NONE_COPIED)
        self.assertEqual(self.line(r"copy /Y C:\ADS\MISSING.TXT ABCDEFGH.TXT > nul",
                                   err=b"File not found\r\n"), (53, b""))

    def test_nul_is_the_null_device_in_any_case(self):
        (self.scratch.work / "X.TXT").write_bytes(b"x")
        for line in ["dir /B > nul", "dir /B >NUL", "dir /B >> Nul", r"dir /B > C:\BBS\NUL"]:
            self.assertEqual(self.line(line), (0, b""), line)
        self.assertEqual(os.listdir(self.scratch.work), ["X.TXT"])

    def test_an_external_command_gets_its_words_without_a_shell(self):
        (self.scratch.work / "IN.TXT").write_bytes(b"comment\x1a")
        (self.scratch.work / "OUT.TXT").write_bytes(b"old|")
        status, out = self.line("ARGVLOG -z 'a;b' $(touch${IFS}PWNED) && x* ~ \"q r\" `id`"
                                "<IN.TXT >> OUT.TXT", ARGV_STATUS="7")
        self.assertEqual((status, out), (7, b""))
        self.assertEqual(self.scratch.logged(), [[b"-z", b"'a;b'", b"$(touch${IFS}PWNED)", b"&&",
                                                  b"x*", b"~", b'"q', b'r"', b"`id`"]])
        self.assertEqual((self.scratch.work / "OUT.TXT").read_bytes(), b"old|input:comment\x1a")
        self.no_intruders()

    def test_own_folder_comes_before_path(self):
        own = self.scratch.root / "libexec"
        own.mkdir()
        shutil.copy2(COMMAND, own / "command")
        (own / "argvlog").write_text("#!/bin/sh\necho own\n")
        (own / "argvlog").chmod(0o755)
        self.assertEqual(self.run_command("/C argvlog", program=own / "command"), (0, b"own\n"))
        self.assertEqual(self.scratch.logged(), [])

    def test_failures_go_to_standard_error_with_their_status(self):
        (self.scratch.bin / "noexec").write_bytes(b"no program, no #! line\n")
        (self.scratch.bin / "noexec").chmod(0o755)
        (self.scratch.work / "IN.TXT").write_bytes(b"in")
        self.assertEqual(self.line("noexec < IN.TXT > OUT.TXT", err=b"Bad command or file name\r\n"),
                         (1, b""))
        self.assertEqual((self.scratch.work / "OUT.TXT").read_bytes(), b"")
        (self.scratch.work / "LOCKED.TXT").write_bytes(b"keep")
        (self.scratch.work / "LOCKED.TXT").chmod(0o444)
        (self.scratch.work / "KEEP.TXT").write_bytes(b"keep")
        # A file operation that failed gives its DOS error number; the interpreter's other
        # failures give 1.
        cases = [
            ("nosuchprogram x", b"Bad command or file name\r\n", 1),
            ("noexec x", b"Bad command or file name\r\n", 1),
            ("/bin/sh -c 'touch PWNED'", b"Bad command or file name\r\n", 1),
            (r"..\..\..\bin\sh -c 'touch PWNED'", b"Bad command or file name\r\n", 1),
            ("dir /B | sh", b"Syntax error\r\n", 1),
            ("dir /B >", b"Syntax error\r\n", 1),
            ("if exist", b"Syntax error\r\n", 1),
            ("dir /B > LOCKED.TXT", b"Access denied\r\n", 75),
            ("argvlog < MISSING.TXT > KEEP.TXT", b"File not found\r\n", 53),
            (r"dir /B > C:\NOWHERE\LIST.TXT", b"Path not found\r\n", 76),
            (r"dir /B > Q:\LIST.TXT", b"Invalid drive\r\n", 68),
            (r"dir C:\ADS\*.ZIP /B", b"File not found\r\n", 53),
            (r"copy /Y KEEP.TXT LOCKED.TXT", b"Access denied\r\n", 75),
            (r"copy /Y KEEP.TXT KEEP.TXT", b"File cannot be copied onto itself\r\n", 1),
        ]
        for line, message, status in cases:
            # A copy's count of files is its output, the failure its error.
            output = NONE_COPIED if line.startswith("copy") else b""
            self.assertEqual(self.line(line, err=message), (status, output), line)
        self.assertEqual(self.run_command("dir", "/B", err=b"Syntax error\r\n"), (1, b""))
        self.assertEqual((self.scratch.work / "LOCKED.TXT").read_bytes(), b"keep")
        self.assertEqual((self.scratch.work / "KEEP.TXT").read_bytes(), b"keep")
        self.assertEqual(self.scratch.logged(), [])
        self.no_intruders()

    def test_a_list_file_only_ever_holds_names(self):
        (self.scratch.up / "a.zip").write_bytes(b"x")
        cases = [
            (r"dir /X.zip /B > dir.$$$", b"Invalid switch - /X.ZIP\r\n", 1),
            (r"dir D:\UP\*.zip D:\UP\A.ZIP /B > dir.$$$",
             b"Too many parameters - D:\\UP\\A.ZIP\r\n", 1),
            (r"dir D:\UP\*.TXT /B > dir.$$$", b"File not found\r\n", 53),
            (r"dir D:\NOWHERE\*.ZIP /B > dir.$$$", b"Path not found\r\n", 76),
        ]
        for line, message, status in cases:
            self.assertEqual(self.line(line, err=message), (status, b""), line)
            self.assertEqual(self.list_file().read_bytes(), b"", line)
        self.assertEqual(self.line(r"dir D:\UP\*.ZIP /B >> dir.$$$"), (0, b""))
        self.assertEqual(self.listing(), [b"A.ZIP"])

    def test_the_run_lines_over_entries_that_are_no_files(self):
        (self.scratch.up / "a.zip").write_bytes(b"x")
        (self.scratch.up / "folder.zip").mkdir()
        os.mkfifo(self.scratch.up / "fifo.zip")
        server = socket.socket(socket.AF_UNIX)
        self.addCleanup(server.close)
        server.bind(str(self.scratch.up / "socket.zip"))
        os.symlink(self.scratch.root / "nowhere.zip", self.scratch.up / "dangling.zip")
        os.symlink(self.scratch.c / "ADS", self.scratch.up / "tofolder.zip")
        (self.scratch.c / "ADS/INSIDE.ZIP").write_bytes(b"not an upload")
        names = [b"A.ZIP", b"DANGLING.ZIP", b"FIFO.ZIP", b"FOLDER.ZIP", b"SOCKET.ZIP",
                 b"TOFOLDER.ZIP"]
        # Only the plain file is changed; each of the others is refused on its own.
        refused = b"".join(b"Access denied - D:\\UP\\" + name + CRLF for name in names
                           if name not in (b"A.ZIP", b"FOLDER.ZIP"))
        self.assertEqual(self.line(ATTRIB_LINE, err=refused), (1, b""))
        self.assertEqual(self.line(LIST_LINE), (0, b""))
        self.assertEqual(self.listing(), names)
        self.assertEqual(self.line(r"dir D:\UP\TOFOLDER.ZIP /B"), (0, b"TOFOLDER.ZIP" + CRLF))
        self.assertEqual(self.line(r"if exist D:\UP\FIFO.ZIP dir D:\UP\FIFO.ZIP /B"),
                         (0, b"FIFO.ZIP" + CRLF))

    def test_links_lead_to_no_change_outside_the_drives(self):
        out = self.scratch.root / "OUT"
        out.mkdir()
        kinds = {}  # link name -> what it leads to, outside every drive
        for name in ("FILE.DAT", "LOCKED.DAT", "SHARED.DAT"):
            (out / name).write_bytes(name.encode())
            (out / name).chmod(0o444)
        (out / "FOLDER").mkdir()
        for folder, suffix in ((self.scratch.up, ".zip"), (self.scratch.work, ".txt")):
            for link, target in (("tofile", "FILE.DAT"), ("tolocked", "LOCKED.DAT"),
                                 ("tofolder", "FOLDER"), ("dangling", "NEW.DAT")):
                os.symlink(out / target, folder / (link + suffix))
                kinds[folder / (link + suffix)] = os.readlink(folder / (link + suffix))
            os.link(out / "SHARED.DAT", folder / ("hard" + suffix))
        (self.scratch.up / "real.zip").write_bytes(b"x")
        (self.scratch.up / "real.zip").chmod(0o444)
        (self.scratch.c / "ADS/PROMO.TXT").write_bytes(b"publicity")

        refused = sorted(b"Access denied - D:\\UP\\" + name.encode() + CRLF
                         for name in ("DANGLING.ZIP", "HARD.ZIP", "TOFILE.ZIP", "TOFOLDER.ZIP",
                                      "TOLOCKED.ZIP"))
        done = subprocess.run([str(COMMAND), "/C", ATTRIB_LINE], capture_output=True,
                              cwd=self.scratch.work, env=self.scratch.env(), timeout=60)
        self.assertEqual((done.returncode, done.stdout), (1, b""))
        self.assertEqual(sorted(done.stderr.splitlines(keepends=True)), refused)
        self.assertEqual(os.stat(self.scratch.up / "real.zip").st_mode & 0o777, 0o644)

        for link in ("TOFILE.TXT", "TOLOCKED.TXT", "TOFOLDER.TXT", "DANGLING.TXT", "HARD.TXT"):
            self.assertEqual(self.line(r"copy /Y C:\ADS\PROMO.TXT " + link,
                                       err=b"Access denied\r\n"),
                             (75, NONE_COPIED), link)
            for redirect in (">", ">>"):
                self.assertEqual(self.line(rf"dir D:\UP\*.ZIP /B {redirect} {link}",
                                           err=b"Access denied\r\n"), (75, b""), link)
                self.assertEqual(self.line(rf"argvlog {redirect} {link}",
                                           err=b"Access denied\r\n"), (75, b""), link)

        self.assertEqual(self.scratch.logged(), [])
        self.assertEqual(sorted(os.listdir(out)), ["FILE.DAT", "FOLDER", "LOCKED.DAT", "SHARED.DAT"])
        self.assertEqual(os.listdir(out / "FOLDER"), [])
        for name in ("FILE.DAT", "LOCKED.DAT", "SHARED.DAT"):
            self.assertEqual((out / name).read_bytes(), name.encode())
            self.assertEqual(os.stat(out / name).st_mode & 0o777, 0o444, name)
        for link, target in kinds.items():
            self.assertEqual(os.readlink(link), target)

    def test_output_into_a_writable_file_with_a_second_name_outside_the_drives_is_refused(self):
        # Writable, so the refusal comes from its second name alone, not from the read-only check.
        out = self.scratch.root / "OUT"
        out.mkdir()
        (out / "SHARED.DAT").write_bytes(b"the other name's bytes")
        (out / "SHARED.DAT").chmod(0o644)
        os.link(out / "SHARED.DAT", self.scratch.work / "second.txt")
        for command in (r"dir D:\UP\*.ZIP /B", "argvlog"):
            for redirect in (">", ">>"):
                self.assertEqual(self.line(rf"{command} {redirect} SECOND.TXT",
                                           err=b"Access denied\r\n"), (75, b""),
                                 (command, redirect))
        self.assertEqual(self.scratch.logged(), [])
        self.assertEqual((out / "SHARED.DAT").read_bytes(), b"the other name's bytes")
        self.assertEqual(os.stat(out / "SHARED.DAT").st_nlink, 2)

    def test_attrib_as_a_program(self):
        attrib = LIBEXEC / "attrib"
        (self.scratch.up / "a.zip").write_bytes(b"x")
        self.assertEqual(self.run_command("+r", r"D:\UP\*.ZIP", program=attrib), (0, b""))
        self.assertEqual(os.stat(self.scratch.up / "a.zip").st_mode & 0o777, 0o444)
        self.assertEqual(self.run_command("-r", r"D:\UP\*.ZIP", program=attrib), (0, b""))
        self.assertEqual(os.stat(self.scratch.up / "a.zip").st_mode & 0o777, 0o644)
        self.assertEqual(self.run_command("-r", r"D:\UP\*.TXT", program=attrib,
                                          err=b"File not found - D:\\UP\\*.TXT\r\n"), (1, b""))


class Disks(Case):
    """The working folder C:\\BBS on a disk of its own, full or read-only."""

    def mount_work(self, options):
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs",
                               str(self.scratch.work)], capture_output=True)
        if done.returncode != 0:
            self.skipTest("mount refused: " + done.stderr.decode(errors="replace").strip())
        self.addCleanup(subprocess.run, ["umount", str(self.scratch.work)], check=True)

    def fill_work(self):
        with open(self.scratch.work / "FILL.DAT", "wb", buffering=0) as fill:
            for size in (4096, 1):
                try:
                    while True:
                        fill.write(b"f" * size)
                except OSError as error:
                    self.assertEqual(error.errno, errno.ENOSPC)

    def test_a_full_disk_fails_the_line_with_61_and_leaves_no_copy(self):
        self.mount_work("size=64k")
        for i in range(300):
            (self.scratch.up / f"upload{i:03}.zip").write_bytes(b"x")
        (self.scratch.c / "ADS/PROMO.TXT").write_bytes(b"publicity " * 1000)
        self.fill_work()
        self.assertEqual(self.line(LIST_LINE, err=b"Insufficient disk space\r\n"), (61, b""))
        self.assertEqual(self.line(r"copy /Y C:\ADS\PROMO.TXT Q7ZK03LB.TXT",
                                   err=b"Insufficient disk space\r\n"),
                         (61, NONE_COPIED))
        self.assertFalse((self.scratch.work / "Q7ZK03LB.TXT").exists())

    def test_a_read_only_folder_refuses_every_write(self):
        (self.scratch.work / "LIST.TXT").write_bytes(b"kept")
        (self.scratch.c / "ADS/PROMO.TXT").write_bytes(b"publicity")
        (self.scratch.up / "a.zip").write_bytes(b"x")
        if os.geteuid() == 0:  # root writes into any folder whatever its mode
            self.mount_work("size=64k")
            (self.scratch.work / "LIST.TXT").write_bytes(b"kept")
            subprocess.run(["mount", "-o", "remount,ro", str(self.scratch.work)], check=True)
            status = 70  # the disk is write-protected
        else:
            self.scratch.work.chmod(0o555)
            status = 75
        for line, message in [
                (r"dir D:\UP\*.ZIP /B > LIST.TXT", b"Access denied\r\n"),
                (r"dir D:\UP\*.ZIP /B >> LIST.TXT", b"Access denied\r\n"),
                (LIST_LINE, b"Access denied\r\n"),
                (r"copy /Y C:\ADS\PROMO.TXT Q7ZK03LB.TXT", b"Access denied\r\n"),
                (r"copy /Y C:\ADS\PROMO.TXT LIST.TXT", b"Access denied\r\n"),
        ]:
            output = NONE_COPIED if line.startswith("copy") else b""
            self.assertEqual(self.line(line, err=message), (status, output), line)
        self.assertEqual(sorted(os.listdir(self.scratch.work)), ["LIST.TXT"])
        self.assertEqual((self.scratch.work / "LIST.TXT").read_bytes(), b"kept")
        self.assertEqual(self.line("dir /B"), (0, b"LIST.TXT\r\n"))  # reading still works


class BundledPrograms(Case):
    """The attrib and pkzip beside the interpreter run in its process; copies of them elsewhere
    are started as programs. Both must give the same bytes, statuses and files."""

    def setUp(self):
        super().setUp()
        for name in ("pkzip", "attrib"):
            shutil.copy2(LIBEXEC / name, self.scratch.bin / (name + "copy"))
        (self.scratch.work / "Q7ZK03LB.TXT").write_bytes(b"publicity\r\n")
        (self.scratch.work / "CMT.TXT").write_bytes(b"\xc9\xcd comment\r\n\x1a")
        self.files = {}

    def upload(self):
        """Fresh uploads: a sound archive, a file that is none, a link."""
        for path in self.scratch.up.iterdir():
            path.unlink()
        with zipfile.ZipFile(self.scratch.up / "a.zip", "w") as archive:
            # A fixed date: the same bytes in each of the two runs, whatever the clock does.
            archive.writestr(zipfile.ZipInfo("README.TXT", (2000, 1, 1, 0, 0, 0)), b"hello")
        (self.scratch.up / "b.zip").write_bytes(b"not an archive")
        os.symlink(self.scratch.up / "a.zip", self.scratch.up / "link.zip")
        for path in (self.scratch.up / "a.zip", self.scratch.up / "b.zip"):
            os.utime(path, (946684800, 946684800))
            path.chmod(0o444)

    def outcome(self, line, stdin):
        self.upload()
        done = subprocess.run([str(COMMAND), "/C", line], input=stdin, capture_output=True,
                              cwd=self.scratch.work, env=self.scratch.env(), timeout=60)
        # The dates of the uploads; an archive that a line makes is dated by the clock.
        files = {p.name: (p.read_bytes(), os.lstat(p).st_mode,
                          os.lstat(p).st_mtime_ns if p.name in ("a.zip", "b.zip") else None)
                 for p in sorted(self.scratch.up.iterdir()) if not p.is_symlink()}
        return done.returncode, done.stdout, done.stderr, files

    def test_in_process_and_started_give_the_same(self):
        lines = [
            (r"{} -k D:\UP\A.ZIP Q7ZK03LB.TXT > nul", b""),
            (r"{} D:\UP\A.ZIP Q7ZK03LB.TXT", b""),
            (r"{} -k D:\UP\A.ZIP -z < CMT.TXT", b""),
            (r"{} -k D:\UP\A.ZIP -z", b"typed\r\n\x1a"),
            (r"{} -d -k D:\UP\A.ZIP NOSUCH.TXT", b""),
            (r"{} -d -k D:\UP\A.ZIP README.TXT > nul", b""),
            (r"{} -t D:\UP\A.ZIP", b""),
            (r"{} -k D:\UP\B.ZIP Q7ZK03LB.TXT", b""),
            (r"{} -k D:\UP\LINK.ZIP Q7ZK03LB.TXT", b""),
            (r"{} -k D:\UP\MISSING.ZIP Q7ZK03LB.TXT", b""),
            (r"{} -q", b""),
            (r"{}", b""),
        ]
        for program in ("pkzip", "attrib"):
            if program == "attrib":
                lines = [(r"{} -r D:\UP\*.ZIP", b""), (r"{} +r D:\UP\*.ZIP > nul", b""),
                         (r"{} -r D:\UP\A.ZIP", b""),
                         (r"{} -r D:\UP\*.TXT", b""), (r"{} +a D:\UP\*.ZIP", b""),
                         (r"{}", b"")]
            statuses = set()
            for line, stdin in lines:
                bundled = self.outcome(line.format(program), stdin)
                started = self.outcome(line.format(program.upper() + "COPY"), stdin)
                self.assertEqual(bundled, started, line.format(program))
                statuses.add(bundled[0])
            self.assertGreater(len(statuses), 1, program)  # successes and failures

    def test_the_bundled_program_runs_in_the_interpreters_process(self):
        with zipfile.ZipFile(self.scratch.up / "a.zip", "w") as archive:
            archive.writestr("README.TXT", b"hello")
        for program, image in (("pkzip", COMMAND), ("pkzipcopy", self.scratch.bin / "pkzipcopy")):
            child = subprocess.Popen([str(COMMAND), "/C", program + r" -k D:\UP\A.ZIP -z"],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     cwd=self.scratch.work, env=self.scratch.env())
            try:
                # pkzip waits for its comment: then the process shows which image it runs.
                for _ in range(6000):
                    with open(f"/proc/{child.pid}/stat") as stat_file:
                        state = stat_file.read().rsplit(")", 1)[1].split()[0]
                    if state == "S" and os.readlink(f"/proc/{child.pid}/exe") == str(image):
                        break
                    time.sleep(0.01)
                self.assertEqual(os.readlink(f"/proc/{child.pid}/exe"), str(image), program)
            finally:
                child.communicate(b"comment\x1a", timeout=60)
            self.assertEqual(child.returncode, 0, program)
            with zipfile.ZipFile(self.scratch.up / "a.zip") as archive:
                self.assertEqual(archive.comment, b"comment")


if __name__ == "__main__":
    unittest.main()
