"""tulvexa at home on a Linux board: its arguments, the sysop log, commands' messages, the
English line after a run error, and the README's recipes run by sh."""
import os
import re
import shlex
import subprocess
import unittest
import zipfile
from pathlib import Path
from unittest import mock

import terminal
from board import BIN, COMMENT, CRLF, LIBEXEC, Board, after_banner, check_archive, status

USAGE = (b"Usage: tulvexa [--dry-run] [--log FILE [--log-skips]] [FOLDER | ARCHIVE]\n"
         b"Stamps every ZIP archive of an upload folder with the board's publicity and comment.\n"
         b"\n"
         b"  FOLDER      the upload folder, as a DOS path (D:\\UPLOAD) or as a host path on a\n"
         b"              drive of DOS_DRIVES (/srv/bbs/upload); without it, tulvexa asks for it\n"
         b"  ARCHIVE     one archive to stamp, as a DOS or a host path (an upload-event hook)\n"
         b"  --log FILE  appends what the run did to FILE (also TULVEXA_LOG=FILE)\n"
         b"  --log-skips a log line for each skipped archive too (else they are counted)\n"
         b"  --dry-run   shows and logs what a run would do, and changes nothing\n"
         b"  --help, -h  shows this text\n"
         b"  --version   shows the version\n"
         b"\n"
         b"Exit status: 0 every archive stamped or skipped, 1 some archive failed,\n"
         b"2 a mistake in the arguments, 255 a run error.\n")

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
        cases = [(["--help"], 0, USAGE, b""), (["-h"], 0, USAGE, b""),
                 (["--version"], 0, b"tulvexa 1.0\n", b""),
                 (["--frob"], 2, b"", b"tulvexa: unknown option --frob\n" + USAGE),
                 (["--log"], 2, b"", b"tulvexa: --log needs a file name\n" + USAGE),
                 (["D:\\UPLOAD", "D:\\OTHER"], 2, b"",
                  b"tulvexa: one folder or archive at most, not also D:\\OTHER\n" + USAGE)]
        for arguments, code, out, err in cases:
            with self.subTest(arguments=arguments):
                self.assertEqual(self.tulvexa(*arguments), (code, out, err))
        self.assertEqual(self.board.leftovers(), [])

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
        code, _, err = self.tulvexa(TULVEXA_LOG=str(log), stdin=b"D:\\UPLOAD\r\n")
        self.assertEqual((code, err), (1, b""))

        lines = self.log_lines(log)
        up = self.board.upload
        start = f"start tulvexa 1.0, working folder {self.board.work}, upload folder D:\\UPLOAD\\ ({up})"
        self.assertEqual(lines[0], start)
        self.assertEqual(lines[1], f"stamped {done} (DONE.ZIP)")
        self.assertRegex(lines[2], r"^end: 1 stamped, 0 skipped, 0 failed, \d+\.\d\d seconds, "
                                   r"exit status 0$")
        self.assertEqual(lines[3], start)
        escaped = f"{up}/evil\\x0A2026-01-01T00:00:00+00:00 stamped X.ZIP (X.ZIP).zip (EVIL_2~1.ZIP)"
        failed = [line for line in lines[4:-1] if line.startswith("failed ")]
        # A skip is counted in the end line, not listed.
        self.assertEqual(sorted(line for line in lines[4:-1] if not line.startswith("failed ")),
                         sorted([f"stamped {up}/NEW.ZIP (NEW.ZIP)", f"stamped {escaped}"]))
        self.assertEqual(len(failed), 1)
        self.assertTrue(failed[0].startswith(f"failed {up}/CORRUPT.ZIP (CORRUPT.ZIP): "), failed)
        self.assertIn("there is no end of central directory record", failed[0])
        self.assertRegex(lines[-1], r"^end: 2 stamped, 1 skipped, 1 failed, \d+\.\d\d seconds, "
                                    r"exit status 1$")
        self.assertEqual(len(lines), 8)

    def test_a_log_that_cannot_be_opened_stops_before_the_banner(self):
        log = self.board.root / "no-such-folder" / "stamp.log"
        self.assertEqual(self.tulvexa("--log", str(log), "D:\\UPLOAD"),
                         (2, b"", f"tulvexa: cannot open the log {log}: No such file or "
                                  f"directory\n".encode()))

    def test_a_run_error_says_in_english_what_and_where_on_stderr_and_in_the_log(self):
        log = self.board.root / "stamp.log"
        listed = "run error 53, file not found, while opening the list of archives (step 000C:0000), dir.$$$: "
        cases = [
            (["D:\\NOSUCH"], None, listed + "the upload folder D:\\NOSUCH\\ does not exist"),
            (["E:\\UPLOAD"], None, listed + "drive E: is not mapped by DOS_DRIVES"),
            ([], None, "run error 62, input past end of file, while asking for the upload folder "
                       "(step 0007:0000): no reply on standard input; give the upload folder as "
                       "an argument"),
            (["D:\\UPLOAD"], b"C:\\PCB\\MAIN\\KELVADRO.TXT\nC:\\ADS\\PROMO.TXT\n",
             "run error 62, input past end of file, while reading the configuration (step "
             "0005:0000), TULVEXA.CNF: TULVEXA.CNF holds fewer than two entries, usually because "
             "its lines end with LF alone; unix2dos TULVEXA.CNF, or printf with \\r\\n, mends that"),
        ]
        for arguments, configuration, line in cases:
            with self.subTest(arguments=arguments, configuration=configuration):
                log.unlink(missing_ok=True)
                if configuration:
                    self.board.configure(configuration)
                code, out, err = self.tulvexa("--log", str(log), *arguments)
                self.assertEqual((code, err), (255, b"tulvexa: " + line.encode() + b"\n"))
                self.assertIn(b" dans module TULVEXA ", out)
                lines = self.log_lines(log)
                self.assertEqual(lines[1:-1], [line])
                self.assertRegex(lines[-1], r"^end: 0 stamped, 0 skipped, 0 failed, .* exit status 255$")

    def test_a_commands_message_stays_on_the_terminal_after_the_redraw(self):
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
        self.assertEqual(rows[15:19], ["* ADD .ZIP comment to FILE.ZIP...Archive refused",
                                       "Archive refused", " Ok!", "* THE END"])
        self.assertEqual(screen.exit_status()[0], 0)

    def readme_block(self, marker):
        text = README.read_text()
        found = re.search(r"<!-- recipe: " + re.escape(marker) + r" -->\n```[a-z]*\n(.*?)```",
                          text, re.S)
        self.assertIsNotNone(found, marker)
        return (found.group(1).replace("/usr/local/bin/tulvexa", str(BIN))
                .replace("/srv/bbs", str(self.board.root))
                .replace("/var/log/tulvexa", str(self.board.root / "log")))

    def readme_env(self):
        env = {k: v for k, v in os.environ.items() if k not in ("COMSPEC", "DOS_DRIVES")}
        return env

    def test_the_readmes_recipes_stamp_a_board_when_sh_runs_them(self):
        (self.board.root / "log").mkdir()
        env = self.readme_env()
        sh = lambda script, *args: subprocess.run(["sh", "-c", script, "sh", *args], env=env,
                                                  stdin=subprocess.DEVNULL, timeout=120,
                                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # The configuration recipe writes TULVEXA.CNF with CR LF.
        self.board.configure(b"")
        done = sh(self.readme_block("configuration"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual((self.board.work / "TULVEXA.CNF").read_bytes(),
                         b"C:\\PCB\\MAIN\\KELVADRO.TXT\r\nC:\\ADS\\PROMO.TXT\r\n")

        # cron: the command of the crontab line, without its five time fields.
        first = self.board.zip_upload("FIRST.ZIP", {"A.TXT": b"a" * 100})
        cron = self.readme_block("cron").strip().split(None, 5)[5]
        done = sh(cron)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(stamped_with_comment(first))

        # systemd: the service's folder, environment and command, standard input null.
        second = self.board.zip_upload("SECOND.ZIP", {"A.TXT": b"a" * 100})
        unit = self.readme_block("systemd service")
        settings = dict(line.split("=", 1) for line in unit.splitlines() if "=" in line)
        self.assertEqual(settings["StandardInput"], "null")
        service_env = dict(env)
        for line in unit.splitlines():
            if line.startswith("Environment="):
                name, value = shlex.split(line[len("Environment="):])[0].split("=", 1)
                service_env[name] = value
        done = subprocess.run(shlex.split(settings["ExecStart"]), cwd=settings["WorkingDirectory"],
                              env=service_env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(stamped_with_comment(second))
        self.assertIn("OnCalendar=", self.readme_block("systemd timer"))

        # The upload-event hook, given the new upload's host path.
        third = self.board.zip_upload("New upload.zip", {"A.TXT": b"a" * 100})
        other = self.board.zip_upload("LATER.ZIP", {"A.TXT": b"a" * 100})
        hook = self.board.root / "stamp-upload"
        hook.write_text(self.readme_block("upload hook"))
        done = subprocess.run(["sh", str(hook), str(third)], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(stamped_with_comment(third))
        self.assertFalse(stamped_with_comment(other))
        check_archive(self, third)

        log = self.log_lines(self.board.root / "log" / "stamp.log")
        self.assertEqual([line.split(" ")[0] for line in log if not line.startswith(("start", "end"))],
                         ["stamped", "stamped", "stamped"])


if __name__ == "__main__":
    unittest.main()
