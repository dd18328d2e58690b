"""tulvexa at home on a Linux board: its arguments, the sysop log, commands' messages, the
English line after a run error, and the README's recipes run by sh."""
import ctypes
import os
import re
import shlex
import shutil
import struct
import subprocess
import tempfile
import unittest
import zipfile
from pathlib import Path
from unittest import mock

import terminal
from board import BIN, COMMENT, CRLF, LIBEXEC, Board, after_banner, check_archive, status

USAGE = (b"Usage: tulvexa [OPTION]... [FOLDER | ARCHIVE]\n"
         b"Stamps every ZIP archive of an upload folder with the board's publicity and comment.\n"
         b"\n"
         b"  FOLDER      the upload folder, as a DOS path (D:\\UPLOAD) or as a host path on a\n"
         b"              drive of DOS_DRIVES (/srv/bbs/D/UPLOAD); without it, tulvexa asks for it\n"
         b"  ARCHIVE     one archive to stamp, as a DOS or a host path (an upload-event hook);\n"
         b"              a file whose name does not end in .ZIP is left alone\n"
         b"  --log FILE  appends what the run did to FILE (also TULVEXA_LOG=FILE)\n"
         b"  --log-skips logs each archive skipped too, not only their number\n"
         b"  --dry-run   shows and logs what the run would do, and changes nothing\n"
         b"  --restamp OLDFILE\n"
         b"              OLDFILE is a publicity file the board used before: each stamp also\n"
         b"              takes out the archive's copies of it (repeatable; also\n"
         b"              TULVEXA_RESTAMP=OLDFILE;OLDFILE...)\n"
         b"  --wait      waits for another run that holds the folders (the default)\n"
         b"  --no-wait   ends at once, with exit status 75, when another run holds them\n"
         b"  --help, -h  shows this text\n"
         b"  --version   shows the version and the licence\n"
         b"\n"
         b"Exit status: 0 every archive stamped or skipped, 1 some archive failed, a check\n"
         b"failed or TULVEXA.CNF is missing, 2 a mistake in the arguments, 75 another run holds\n"
         b"the folders (--no-wait), 255 a run error, 128+N after signal N.\n")
VERSION = subprocess.run([str(BIN), "--version"], capture_output=True).stdout

LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d \[[0-9a-f]{8}\] (.*)$")
README = Path(__file__).resolve().parents[2] / "README.md"


def stamped_with_comment(path):
    with zipfile.ZipFile(path) as archive:
        return archive.comment == COMMENT


class Hooks(unittest.TestCase):
    def setUp(self):
        self.board = Board()
        self.addCleanup(self.board.cleanup)

    def tulvexa(self, *arguments, stdin=subprocess.DEVNULL, **env):
        feed = {"input": stdin} if isinstance(stdin, bytes) else {"stdin": stdin}
        done = subprocess.run([str(BIN), *arguments], **feed, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, cwd=self.board.work,
                              env=self.board.env(**env), timeout=120)
        return done.returncode, done.stdout, done.stderr

    def recording_comspec(self):
        """A COMSPEC of the board's own that notes each line, then runs the bundled one."""
        folder = self.board.c / "BIN"
        folder.mkdir()
        self.lines_file = self.board.root / "lines"
        script = folder / "RECORD"
        script.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$*\" >> {shlex.quote(str(self.lines_file))}\n"
                          f"exec {shlex.quote(str(LIBEXEC / 'command'))} \"$@\"\n")
        script.chmod(0o755)
        return {"COMSPEC": "C:\\BIN\\RECORD"}

    def recorded(self):
        return self.lines_file.read_text().splitlines() if self.lines_file.exists() else []

    def log_lines(self, path):
        lines = []
        for line in path.read_bytes().decode("utf-8").split("\n")[:-1]:
            match = LOG_LINE.match(line)
            self.assertIsNotNone(match, line)
            lines.append(match.group(1))
        return lines

    def test_help_version_and_a_wrong_option_answer_without_a_run(self):
        self.assertRegex(VERSION, rb"^tulvexa \d+\.\d+(\.\d+)?\n")
        self.assertIn(b"MIT License", VERSION)
        cases = [(["--help"], 0, USAGE, b""), (["-h"], 0, USAGE, b""),
                 (["--version"], 0, VERSION, b""),
                 (["--frob"], 2, b"", b"tulvexa: unknown option --frob\n" + USAGE),
                 (["--log"], 2, b"", b"tulvexa: --log needs a file name\n" + USAGE),
                 (["--log", "-"], 2, b"",
                  b"tulvexa: --log -: the log must be a file (./- for one named \"-\")\n" + USAGE),
                 (["D:\\UPLOAD", "D:\\OTHER"], 2, b"",
                  b"tulvexa: one folder or archive at most, not also D:\\OTHER\n" + USAGE)]
        for arguments, code, out, err in cases:
            with self.subTest(arguments=arguments):
                self.assertEqual(self.tulvexa(*arguments), (code, out, err))
        self.assertEqual(self.board.leftovers(), [])

    def test_help_and_version_fail_when_they_cannot_be_written(self):
        for option, what in (("--help", "the help text"), ("--version", "the version")):
            with self.subTest(option=option), open("/dev/full", "wb") as full:
                done = subprocess.run([str(BIN), option], stdout=full, stderr=subprocess.PIPE,
                                      stdin=subprocess.DEVNULL, timeout=30)
                self.assertEqual((done.returncode, done.stderr),
                                 (74, f"tulvexa: cannot write {what}: No space left on device\n".encode()))

    def test_a_folder_argument_answers_the_prompt_as_a_dos_or_a_host_path(self):
        comspec = self.recording_comspec()
        upload = self.board.zip_upload("FILE.ZIP", {"A.TXT": b"a" * 100})
        listing = ["/C if exist D:\\UPLOAD\\*.zip attrib -r D:\\UPLOAD\\*.zip > nul",
                   "/C if exist D:\\UPLOAD\\*.zip dir D:\\UPLOAD\\*.zip /B > dir.$$$"]
        for argument in ["D:\\UPLOAD", str(self.board.upload), "../../D/UPLOAD/",
                         str(self.board.d / "." / "UPLOAD")]:
            with self.subTest(argument=argument):
                self.lines_file.unlink(missing_ok=True)
                code, out, err = self.tulvexa(argument, **comspec)
                self.assertEqual((code, err), (0, b""), out)
                lines = after_banner(out)
                self.assertEqual(lines[2], b"* ZIP directory (D:\\UPLOAD) >> D:\\UPLOAD\r\n")
                self.assertEqual(lines[3], b"* Search files in D:\\UPLOAD\\*.ZIP ...... Ok!\r\n")
                self.assertEqual(self.recorded()[:2], listing)
                self.assertTrue(stamped_with_comment(upload))
        check_archive(self, upload)

    def test_an_archive_argument_stamps_that_archive_alone(self):
        comspec = self.recording_comspec()
        for argument in ["D:\\UPLOAD\\MY_UPL~1.ZIP", "d:\\upload\\my upload.zip",
                         str(self.board.upload / "My upload.zip"), "../../D/UPLOAD/My upload.zip"]:
            with self.subTest(argument=argument):
                self.lines_file.unlink(missing_ok=True)
                mine = self.board.zip_upload("My upload.zip", {"A.TXT": b"a" * 100})
                other = self.board.zip_upload("OTHER.ZIP", {"B.TXT": b"b" * 100})
                before = other.read_bytes()
                code, out, err = self.tulvexa(argument, **comspec)
                self.assertEqual((code, err), (0, b""), out)
                lines = after_banner(out)
                self.assertEqual(lines[2], b"* ZIP directory (D:\\UPLOAD) >> D:\\UPLOAD\\\r\n")
                self.assertEqual(lines[3],
                                 b"* Search files in D:\\UPLOAD\\MY_UPL~1.ZIP ...... Ok!\r\n")
                self.assertEqual(self.recorded()[:2], [
                    "/C if exist D:\\UPLOAD\\MY_UPL~1.ZIP attrib -r D:\\UPLOAD\\MY_UPL~1.ZIP > nul",
                    "/C if exist D:\\UPLOAD\\MY_UPL~1.ZIP dir D:\\UPLOAD\\MY_UPL~1.ZIP /B > dir.$$$"])
                self.assertEqual(lines[-3:-1], [
                    status(b"* ADD internal publicity to MY_UPL~1.ZIP...") + b" Ok!\r\n",
                    status(b"* ADD .ZIP comment to MY_UPL~1.ZIP...") + b" Ok!\r\n"])
                self.assertTrue(stamped_with_comment(mine))
                check_archive(self, mine)
                self.assertEqual(other.read_bytes(), before)
                # Once more: skipped, still a success for the hook.
                code, out, _ = self.tulvexa(argument, **comspec)
                self.assertEqual(code, 0)
                self.assertEqual(after_banner(out)[-2], status(b"* Skip MY_UPL~1.ZIP") + CRLF)
                self.assertEqual(self.board.leftovers(), [])

    def test_a_run_that_skips_writes_nothing_that_a_watcher_of_the_folder_sees(self):
        """A hook started on each upload closed after writing must not be started again by
        tulvexa's own look at the tail: a skipping run opens no upload for writing."""
        self.board.zip_upload("FIRST.ZIP", {"A.TXT": b"a" * 100})
        self.board.zip_upload("My upload.zip", {"B.TXT": b"b" * 100})
        self.assertEqual(self.tulvexa("D:\\UPLOAD")[0], 0)
        libc = ctypes.CDLL(None, use_errno=True)
        watch = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        self.assertGreaterEqual(watch, 0)
        self.addCleanup(os.close, watch)
        in_modify, in_close_write = 0x2, 0x8
        self.assertGreaterEqual(libc.inotify_add_watch(
            watch, bytes(self.board.upload), in_modify | in_close_write), 0)
        for argument in ["D:\\UPLOAD", "D:\\UPLOAD\\FIRST.ZIP",
                         str(self.board.upload / "My upload.zip")]:
            with self.subTest(argument=argument):
                self.assertEqual(self.tulvexa(argument)[0], 0)
        events = b""
        try:
            events = os.read(watch, 65536)
        except BlockingIOError:
            pass
        names = []
        while events:
            _, mask, _, length = struct.unpack_from("iIII", events)
            names.append((events[16:16 + length].rstrip(b"\0"), hex(mask)))
            events = events[16 + length:]
        self.assertEqual(names, [])

    def test_host_paths_that_name_no_dos_file_are_refused_before_the_banner(self):
        (self.board.upload / ".hidden.zip").write_bytes(b"x" * 100)
        drives = f"C={self.board.c};D={self.board.d}"
        cases = [(str(self.board.root), f"{self.board.root} is on no drive of DOS_DRIVES ({drives})"),
                 ("/", f"/ is on no drive of DOS_DRIVES ({drives})"),
                 (str(self.board.upload / ".hidden.zip"),
                  f"{self.board.upload}/.hidden.zip has no DOS name: .hidden.zip begins with "
                  "\".\", which hides it"),
                 (str(self.board.upload / "NOSUCH.ZIP"),
                  f"no such file or folder: {self.board.upload}/NOSUCH.ZIP"),
                 ("D:\\UP,LOAD", "D:\\UP,LOAD is not one DOS path")]
        for argument, problem in cases:
            with self.subTest(argument=argument):
                self.assertEqual(self.tulvexa(argument),
                                 (2, b"", b"tulvexa: " + problem.encode() + b"\n"))

    def test_the_log_tells_each_archive_and_two_runs_append_to_one_file(self):
        log = self.board.root / "stamp.log"
        done = self.board.zip_upload("DONE.ZIP", {"A.TXT": b"a" * 100})
        self.assertEqual(self.tulvexa("--log", str(log), "D:\\UPLOAD")[0], 0)
        self.board.zip_upload("NEW.ZIP", {"B.TXT": b"b" * 100})
        (self.board.upload / "CORRUPT.ZIP").write_bytes(b"not an archive " * 10)
        # A name that would start a forged line of its own.
        forged = "evil\n2026-01-01T00:00:00+00:00 stamped X.ZIP (X.ZIP).zip"
        self.board.zip_upload(forged, {"C.TXT": b"c" * 100})
        # Each skip a line of its own too.
        code, _, err = self.tulvexa("--log-skips", TULVEXA_LOG=str(log), stdin=b"D:\\UPLOAD\r\n")
        # pkzip's refusal is kept for the log, and goes to standard error as pkzip said it.
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith(b"pkzip: D:\\UPLOAD\\CORRUPT.ZIP: refused: "), err)
        self.assertEqual(err.count(b"\r\n"), 1, err)

        lines = self.log_lines(log)
        up = self.board.upload
        start = f"start {VERSION.decode().splitlines()[0]}, working folder {self.board.work}, upload folder D:\\UPLOAD\\ ({up})"
        self.assertEqual(lines[0], start)
        self.assertEqual(lines[1], f"stamped {done} (DONE.ZIP)")
        self.assertRegex(lines[2], r"^end: 1 stamped, 0 skipped, 0 failed, \d+\.\d\d seconds, "
                                   r"exit status 0$")
        self.assertEqual(lines[3], start)
        escaped = f"{up}/evil\\x0A2026-01-01T00:00:00+00:00 stamped X.ZIP (X.ZIP).zip (EVIL_2~1.ZIP)"
        failed = [line for line in lines[4:-1] if line.startswith("failed ")]
        # With --log-skips a skip is listed as well as counted in the end line.
        self.assertEqual(sorted(line for line in lines[4:-1] if not line.startswith("failed ")),
                         sorted([f"skipped {done} (DONE.ZIP)", f"stamped {up}/NEW.ZIP (NEW.ZIP)",
                                 f"stamped {escaped}"]))
        self.assertEqual(len(failed), 1)
        self.assertTrue(failed[0].startswith(f"failed {up}/CORRUPT.ZIP (CORRUPT.ZIP): "), failed)
        self.assertIn("there is no end of central directory record", failed[0])
        self.assertRegex(lines[-1], r"^end: 2 stamped, 1 skipped, 1 failed, \d+\.\d\d seconds, "
                                    r"exit status 1$")
        self.assertEqual(len(lines), 9)

    def test_a_log_that_cannot_be_opened_stops_before_the_banner(self):
        log = self.board.root / "no-such-folder" / "stamp.log"
        self.assertEqual(self.tulvexa("--log", str(log), "D:\\UPLOAD"),
                         (2, b"", f"tulvexa: cannot open the log {log}: No such file or "
                                  f"directory\n".encode()))

    def test_a_run_error_says_in_english_what_and_where_on_stderr_and_in_the_log(self):
        log = self.board.root / "stamp.log"
        listed = "run error 53, file not found, while opening the list of archives (step 000C:0000), dir.$$$: "
        cases = [
            # Typed at the prompt; as an argument, such a folder is refused before the banner.
            ([], None, listed + "the upload folder D:\\NOSUCH\\ does not exist", b"D:\\NOSUCH\r\n"),
            ([], None, listed + "drive E: is not mapped by DOS_DRIVES", b"E:\\UPLOAD\r\n"),
            ([], None, "run error 62, input past end of file, while asking for the upload folder "
                       "(step 0007:0000): no reply on standard input; give the upload folder as "
                       "an argument", None),
            (["D:\\UPLOAD"], b"C:\\PCB\\MAIN\\KELVADRO.TXT\nC:\\ADS\\PROMO.TXT\n",
             "run error 62, input past end of file, while reading the configuration (step "
             "0005:0000), TULVEXA.CNF: TULVEXA.CNF holds fewer than two entries, usually because "
             "its lines end with LF alone; unix2dos TULVEXA.CNF, or printf with \\r\\n, mends that",
             None),
        ]
        self.board.zip_upload("FILE.ZIP", {"A.TXT": b"a" * 100})
        for arguments, configuration, line, typed in cases:
            with self.subTest(arguments=arguments, configuration=configuration, typed=typed):
                log.unlink(missing_ok=True)
                if configuration:
                    self.board.configure(configuration)
                code, out, err = self.tulvexa("--log", str(log), *arguments,
                                              stdin=typed if typed else subprocess.DEVNULL)
                self.assertEqual((code, err), (255, b"tulvexa: " + line.encode() + b"\n"))
                self.assertIn(b" dans module TULVEXA ", out)
                lines = self.log_lines(log)
                self.assertEqual(lines[1:-1], [line])
                self.assertRegex(lines[-1], r"^end: 0 stamped, 0 skipped, 0 failed, .* exit status 255$")

    def test_a_commands_message_never_reaches_the_screen(self):
        if not terminal.TmuxScreen.available():
            self.skipTest("tmux is not installed")
        # A board's interpreter that says why before it runs each archiver line.
        folder = self.board.c / "BIN"
        folder.mkdir()
        says = folder / "SAYS"
        says.write_text("#!/bin/sh\ncase \"$2\" in pkzip*) printf 'Archive refused\\r\\n' >&2;; esac\n"
                        f"exec {shlex.quote(str(LIBEXEC / 'command'))} \"$@\"\n")
        says.chmod(0o755)
        wrapper = self.board.root / "tulvexa-says"
        wrapper.write_text(f"#!/bin/sh\nCOMSPEC='C:\\BIN\\SAYS' exec {shlex.quote(str(BIN))} \"$@\"\n")
        wrapper.chmod(0o755)
        self.board.zip_upload("FILE.ZIP", {"A.TXT": b"a" * 100})
        with mock.patch.object(terminal, "BIN", wrapper):
            screen = terminal.TmuxScreen(self.board)
        self.addCleanup(screen.close)
        screen.wait_for_row(13, "* ZIP directory (D:\\UPLOAD) >>")
        screen.type("D:\\UPLOAD", "Enter")
        rows = screen.wait_for(lambda rows: "* THE END" in rows)
        # Standard error is the terminal here: the messages are only kept.
        self.assertEqual(rows[15:17], ["* ADD .ZIP comment to FILE.ZIP... Ok!", "* THE END"])
        self.assertEqual(screen.exit_status()[0], 0)
        self.assertEqual([row for row in screen.rows() if "refused" in row], [])


EXAMPLES = README.parent / "examples"
# Each example beside the README's recipe that shows it.
RECIPES = {"crontab": "cron", "tulvexa.service": "systemd service", "tulvexa.timer": "systemd timer",
           "stamp-upload": "upload hook", "logrotate": "logrotate"}
CLEAN_PATH = {"PATH": "/usr/bin:/bin"}  # what cron, systemd and a board's hook give


class Examples(unittest.TestCase):
    """The files of examples/, on a scratch board laid out as they suppose, each run as cron,
    systemd or the board would: by dash, with nothing in the environment but PATH."""

    def setUp(self):
        self.board = Board()
        self.addCleanup(self.board.cleanup)
        (self.board.root / "log").mkdir()
        self.log = self.board.root / "log" / "stamp.log"

    def example(self, name):
        """The example with the board's folders in place of /srv/bbs and /var/log/tulvexa."""
        return ((EXAMPLES / name).read_text().replace("/usr/bin/tulvexa", str(BIN))
                .replace("/srv/bbs", str(self.board.root))
                .replace("/var/log/tulvexa", str(self.board.root / "log")))

    def dash(self, *arguments, cwd=None):
        done = subprocess.run(["env", "-i", "PATH=/usr/bin:/bin", "dash", *arguments], cwd=cwd,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)
        return done.returncode, done.stdout, done.stderr

    def test_the_readme_shows_each_example_as_it_is(self):
        text = README.read_text()
        for name, marker in RECIPES.items():
            with self.subTest(example=name):
                found = re.search(r"<!-- recipe: " + re.escape(marker) + r" -->\n```[a-z]*\n(.*?)```",
                                  text, re.S)
                self.assertIsNotNone(found, marker)
                self.assertEqual(found.group(1), (EXAMPLES / name).read_text())

    def test_the_cron_line_stamps_the_folder_and_says_nothing_after_a_clean_run(self):
        first = self.board.zip_upload("FIRST.ZIP", {"A.TXT": b"a" * 100})
        line = [line for line in self.example("crontab").splitlines()
                if line and not line.startswith("#")]
        self.assertEqual(len(line), 1)
        command = line[0].split(None, 5)[5]  # past the five time fields
        self.assertEqual(self.dash("-c", command, cwd="/"), (0, b"", b""))
        self.assertTrue(stamped_with_comment(first))
        # A failure is one line on standard error, which cron mails.
        (self.board.upload / "BROKEN.ZIP").write_bytes(b"not an archive " * 10)
        code, out, err = self.dash("-c", command, cwd="/")
        self.assertEqual((code, out), (1, b""))
        self.assertIn(b"BROKEN.ZIP", err)

    def test_the_systemd_service_stamps_the_folder_and_its_timer_starts_it(self):
        upload = self.board.zip_upload("SECOND.ZIP", {"A.TXT": b"a" * 100})
        unit = self.example("tulvexa.service")
        settings = dict(line.split("=", 1) for line in unit.splitlines()
                        if "=" in line and not line.startswith("#"))
        self.assertEqual((settings["Type"], settings["StandardInput"]), ("oneshot", "null"))
        environment = [shlex.split(line[len("Environment="):])[0]
                       for line in unit.splitlines() if line.startswith("Environment=")]
        done = subprocess.run(["env", "-i", "PATH=/usr/bin:/bin", *environment,
                               *shlex.split(settings["ExecStart"])],
                              cwd=settings["WorkingDirectory"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertTrue(stamped_with_comment(upload))
        timer = self.example("tulvexa.timer")
        self.assertIn("\nOnCalendar=*:0/10\n", timer)
        self.assertIn("\nUnit=tulvexa.service\n", timer)
        if shutil.which("systemd-analyze"):
            folder = self.board.root / "units"
            folder.mkdir()
            (folder / "tulvexa.service").write_text(unit.replace("User=bbs\n", ""))
            (folder / "tulvexa.timer").write_text(timer)
            checked = subprocess.run(["systemd-analyze", "verify", "--man=no",
                                      str(folder / "tulvexa.timer"), str(folder / "tulvexa.service")],
                                     capture_output=True, timeout=60)
            self.assertEqual(checked.returncode, 0, checked.stderr)

    def test_the_upload_hook_stamps_the_one_upload_by_any_path(self):
        hook = self.board.root / "stamp-upload"
        hook.write_text(self.example("stamp-upload"))
        hook.chmod(0o755)
        other = self.board.zip_upload("LATER.ZIP", {"A.TXT": b"a" * 100})
        cases = [("an absolute path", "Abs upload.zip", None),
                 ("a path relative to the board's folder", "Rel upload.zip", self.board.upload),
                 ("a path relative further up", "Up upload.zip", self.board.d)]
        for what, name, cwd in cases:
            with self.subTest(what):
                upload = self.board.zip_upload(name, {"A.TXT": b"a" * 100})
                given = str(upload) if cwd is None else os.path.relpath(upload, cwd)
                self.assertEqual(self.dash(str(hook), given, cwd=cwd or "/"), (0, b"", b""))
                self.assertTrue(stamped_with_comment(upload))
                check_archive(self, upload)
        self.assertFalse(stamped_with_comment(other))
        # No file from the board: refused, nothing stamped in the working folder or elsewhere.
        code, out, err = self.dash(str(hook), "", cwd=self.board.upload)
        self.assertEqual((code, out, err),
                         (2, b"", b"tulvexa: an empty argument names no folder or archive\n"))
        self.assertFalse(stamped_with_comment(other))
        # An upload of another kind: left alone, a clean end for the board.
        (self.board.upload / "GAME.ARJ").write_bytes(b"\x60\xea" * 40)
        self.assertEqual(self.dash(str(hook), "GAME.ARJ", cwd=self.board.upload), (0, b"", b""))
        self.assertEqual((self.board.upload / "GAME.ARJ").read_bytes(), b"\x60\xea" * 40)

    def test_the_readmes_set_up_from_nothing_gets_a_board_stamped_by_cron(self):
        """The ordered set-up of the README, followed as a newcomer would in an empty folder."""
        root = Path(tempfile.mkdtemp(prefix="tulvexa-set-up-"))
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        group = subprocess.run(["id", "-gn"], capture_output=True, text=True).stdout.strip()

        def placed(text):
            return (text.replace("/usr/bin/tulvexa", str(BIN))
                    .replace("/usr/libexec/tulvexa", str(LIBEXEC))
                    .replace("/srv/bbs", str(root / "srv/bbs"))
                    .replace("/var/log/tulvexa", str(root / "log"))
                    .replace("bbs:bbs", f"{user}:{group}"))

        def block(marker):
            found = re.search(r"^( *)<!-- recipe: " + re.escape(marker) + r" -->\n *```sh\n(.*?)^ *```",
                              README.read_text(), re.S | re.M)
            self.assertIsNotNone(found, marker)
            indent = len(found.group(1))
            return placed("".join(line[indent:] + "\n" for line in found.group(2).splitlines()))

        self.assertEqual(self.dash("-e", "-c", block("set-up as root"), cwd="/"), (0, b"", b""))
        upload = root / "srv/bbs/D/UPLOAD/FIRST.ZIP"
        with zipfile.ZipFile(upload, "w") as archive:
            archive.writestr("README.TXT", b"a door game\r\n" * 10)
        code, _, err = self.dash("-e", "-c", block("set-up as the board's user"), cwd="/")
        self.assertEqual((code, err), (0, b""))  # pkzip tells what it did on standard output
        comment = (root / "srv/bbs/C/PCB/MAIN/KELVADRO.TXT").read_bytes()
        self.assertGreaterEqual(len(comment), 77)
        for stamped in (root / "srv/bbs/C/PCB/MAIN/REF.ZIP", upload):
            with zipfile.ZipFile(stamped) as archive:
                self.assertEqual(archive.comment, comment, stamped)
        self.assertEqual((root / "srv/bbs/C/BBS/TULVEXA.CNF").read_bytes(),
                         b"C:\\PCB\\MAIN\\REF.ZIP\r\nC:\\ADS\\PROMO.TXT\r\n")
        # Then cron: the example's line stamps the next upload, with nothing to say.
        second = root / "srv/bbs/D/UPLOAD/SECOND.ZIP"
        with zipfile.ZipFile(second, "w") as archive:
            archive.writestr("README.TXT", b"another game\r\n" * 10)
        line = [line for line in placed((EXAMPLES / "crontab").read_text()).splitlines()
                if line and not line.startswith("#")][0]
        self.assertEqual(self.dash("-c", line.split(None, 5)[5], cwd="/"), (0, b"", b""))
        with zipfile.ZipFile(second) as archive:
            self.assertEqual(archive.comment, comment)
        self.assertIn("stamped ", (root / "log/stamp.log").read_text())

    @unittest.skipUnless(shutil.which("logrotate") or os.path.exists("/usr/sbin/logrotate"),
                         "logrotate is not installed")
    def test_the_logrotate_snippet_rotates_between_runs_and_the_next_run_logs_anew(self):
        run = lambda: subprocess.run(  # noqa: E731
            ["env", "-i", "PATH=/usr/bin:/bin", f"DOS_DRIVES=C={self.board.c};D={self.board.d}",
             str(BIN), "--log", str(self.log), "D:\\UPLOAD"], cwd=self.board.work,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=120).returncode
        self.board.zip_upload("FIRST.ZIP", {"A.TXT": b"a" * 100})
        self.assertEqual(run(), 0)
        logged = self.log.read_bytes()
        user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        group = subprocess.run(["id", "-gn"], capture_output=True, text=True).stdout.strip()
        config = self.board.root / "logrotate.conf"
        config.write_text(self.example("logrotate").replace("bbs bbs", f"{user} {group}"))
        logrotate = shutil.which("logrotate") or "/usr/sbin/logrotate"
        done = subprocess.run([logrotate, "-f", "-s", str(self.board.root / "state"), str(config)],
                              capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual((self.board.root / "log" / "stamp.log.1").read_bytes(), logged)
        self.board.zip_upload("SECOND.ZIP", {"A.TXT": b"a" * 100})
        self.assertEqual(run(), 0)
        again = self.log.read_text().splitlines()
        self.assertTrue(again[0].split(" ", 2)[2].startswith("start tulvexa "), again)
        self.assertFalse(any("stamped " in line and "FIRST.ZIP" in line for line in again), again)


if __name__ == "__main__":
    unittest.main()
