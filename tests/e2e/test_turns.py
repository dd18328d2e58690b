"""Runs that overlap, runs stopped from outside, keys typed while commands run: every archive
ends up stamped exactly once or as it was, and nothing is left behind."""
import fcntl
import os
import re
import shutil
import signal
import subprocess
import threading
import time
import unittest
import zipfile
from unittest import mock

from board import BIN, COMMENT, CRLF, LIBEXEC, PUBLICITY, Board, after_banner, check_archive
from terminal import TmuxScreen

COPY_NAME = re.compile(r"^[A-Z0-9]{8}\.TXT$")
PROMPT = b"* ZIP directory (D:\\UPLOAD) >> D:\\UPLOAD\r\n"
SEARCH = b"* Search files in D:\\UPLOAD\\*.ZIP ...... Ok!\r\n"


def wait_line(folder, end=b" Ok!"):
    return b"* Wait for the run in " + folder + b" to end..." + end + CRLF


def publicity_members(path):
    """The publicity copies in an archive: 8.3 names of the run, the publicity and zero bytes."""
    with zipfile.ZipFile(path) as archive:
        return [info.filename for info in archive.infolist()
                if COPY_NAME.match(info.filename)
                and archive.read(info).startswith(PUBLICITY)
                and not archive.read(info)[len(PUBLICITY):].strip(b"\0")]


def upload(board, names):
    """Small uploads, each its own content; returns their bytes by name."""
    made = {}
    for name in names:
        path = board.zip_upload(name, {"A.TXT": f"{name} ".encode() * 40})
        made[name] = path.read_bytes()
    return made


def slow_interpreter(board, seconds=0.15):
    """A board's own COMSPEC that takes its time: it sleeps, then becomes the bundled one."""
    script = board.c / "SLOW.SH"
    script.write_text(f"#!/bin/sh\nsleep {seconds}\nexec {LIBEXEC / 'command'} \"$@\"\n")
    script.chmod(0o755)
    return "C:\\SLOW.SH"


class Running:
    """tulvexa started with redirected input and output; its output read as it comes."""

    def __init__(self, board, cwd=None, reply=b"D:\\UPLOAD\r\n", stdout=subprocess.PIPE, **env):
        self.proc = subprocess.Popen([str(BIN)], stdin=subprocess.PIPE, stdout=stdout,
                                     stderr=subprocess.PIPE, cwd=cwd or board.work,
                                     env=board.env(**env), start_new_session=True)
        if reply is not None:  # else standard input stays open, with nothing typed
            self.proc.stdin.write(reply)
            self.proc.stdin.close()
        self.output = b""
        self.errors = b""
        self.lock = threading.Lock()
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stderr, "errors"))]
        if self.proc.stdout is not None:
            self.readers.append(threading.Thread(target=self._read, args=(self.proc.stdout, "output")))
        for reader in self.readers:
            reader.start()

    def _read(self, stream, into):
        while True:
            chunk = stream.read1(4096) if hasattr(stream, "read1") else stream.read(4096)
            if not chunk:
                stream.close()
                return
            with self.lock:
                setattr(self, into, getattr(self, into) + chunk)

    def wait_for(self, text, timeout=60):
        """Until the output shows `text` (a guard against hanging, not a measure of time)."""
        deadline = time.monotonic() + timeout
        while text not in self.output:
            if time.monotonic() > deadline or self.proc.poll() is not None and text not in self.output:
                raise AssertionError(f"never showed {text!r}:\n{self.output.decode(errors='replace')}")
            time.sleep(0.01)

    def end(self, timeout=120):
        """(exit status, output) once it has ended."""
        status = self.proc.wait(timeout=timeout)
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        for reader in self.readers:
            reader.join()
        assert self.errors == b"", self.errors
        return status, self.output

    def stop_group(self, signal_number):
        """As a service manager or a dropped session does: the signal to the whole group."""
        os.killpg(self.proc.pid, signal_number)


class FolderHeld:
    """Another run's lock on a folder, held by this test."""

    def __init__(self, folder):
        self.fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(self.fd, fcntl.LOCK_EX)

    def release(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


class TurnsTestCase(unittest.TestCase):
    def setUp(self):
        self.board = Board()
        self.addCleanup(self.board.cleanup)

    def assert_whole(self, originals, stamped_at_least=0):
        """Every archive stamped exactly once (publicity member, comment, still sound) or byte
        for byte as it was; the stamped ones come first in listing order. Returns them."""
        stamped = []
        for name, original in sorted(originals.items()):
            path = self.board.upload / name
            if path.read_bytes() == original:
                continue
            with self.subTest(archive=name):
                check_archive(self, path)
                self.assertEqual(len(publicity_members(path)), 1)
                with zipfile.ZipFile(path) as archive:
                    self.assertEqual(archive.comment, COMMENT)
                stamped.append(name)
        self.assertGreaterEqual(len(stamped), stamped_at_least)
        self.assertEqual(stamped, sorted(originals)[:len(stamped)])
        return stamped


class TakingTurns(TurnsTestCase):
    def second_working_folder(self):
        work = self.board.c / "BBS2"
        work.mkdir()
        shutil.copy(self.board.work / "TULVEXA.CNF", work / "TULVEXA.CNF")
        return work

    def test_overlapping_runs_stamp_every_archive_once(self):
        second = self.second_working_folder()
        lines_of_a_run = {b"* Keep original .ZIP file date... Ok!", b"* Open config file... Ok!",
                          PROMPT[:-2], SEARCH[:-2], b"* Use [ESC] to abort!", b"* THE END",
                          wait_line(b"D:\\UPLOAD")[:-2], wait_line(b"C:\\BBS")[:-2],
                          wait_line(b"C:\\BBS2")[:-2]}
        originals = {}
        rounds = [(folders, delay) for folders in ("one working folder", "two working folders")
                  for delay in (0, 0.02, 0.05, 0.1)]
        for number, (folders, delay) in enumerate(rounds):
            with self.subTest(folders=folders, delay=delay):
                originals.update(upload(self.board, [f"R{number}N{i:02}.ZIP" for i in range(40)]))
                first = Running(self.board)
                time.sleep(delay)
                other = Running(self.board, cwd=second if folders == "two working folders" else None)
                for run in (first, other):
                    code, output = run.end()
                    self.assertEqual(code, 0, output)
                    for line in after_banner(output):
                        # Status lines start with the 79 blanks that wipe the status row.
                        text = line.strip(b" ")[:-2]
                        self.assertTrue(text in lines_of_a_run or text.startswith(
                            (b"* ADD internal publicity to ", b"* ADD .ZIP comment to ",
                             b"* Skip ")), line)
                        self.assertFalse(text.endswith(b"Failed!"), line)
                self.assertEqual(len(self.assert_whole(originals)), len(originals))
                self.assertEqual(self.board.leftovers(), [])
                self.assertEqual(sorted(p.name for p in second.iterdir()), ["TULVEXA.CNF"])

    def test_a_run_waits_for_a_folder_in_use_and_says_so(self):
        cases = [("the upload folder", self.board.upload, b"D:\\UPLOAD"),
                 ("the working folder", self.board.work, b"C:\\BBS")]
        for label, folder, shown in cases:
            with self.subTest(held=label):
                originals = upload(self.board, [f"{label[4]}{i}.ZIP".upper() for i in range(3)])
                held = FolderHeld(folder)
                self.addCleanup(held.release)
                run = Running(self.board)
                run.wait_for(b"* Wait for the run in ")
                # Nothing is listed nor touched while it waits.
                self.assertEqual(after_banner(run.output)[-1],
                                 b"* Wait for the run in " + shown + b" to end...")
                self.assertEqual(self.board.leftovers(), [])
                self.assertEqual(self.assert_whole(originals), [])
                held.release()
                code, output = run.end()
                self.assertEqual(code, 0)
                lines = after_banner(output)
                self.assertEqual(lines[:5], [b"* Keep original .ZIP file date... Ok!\r\n",
                                             b"* Open config file... Ok!\r\n", PROMPT,
                                             wait_line(shown), SEARCH])
                self.assertEqual(lines[-1], b"* THE END\r\n")
                self.assertEqual(len(self.assert_whole(originals)), 3)
                self.assertEqual(self.board.leftovers(), [])

    def test_a_stop_while_waiting_ends_the_run_with_nothing_done(self):
        originals = upload(self.board, ["ONE.ZIP"])
        held = FolderHeld(self.board.upload)
        self.addCleanup(held.release)
        run = Running(self.board)
        run.wait_for(b"* Wait for the run in ")
        run.stop_group(signal.SIGTERM)
        code, output = run.end()
        self.assertEqual(code, 128 + signal.SIGTERM)
        self.assertEqual(after_banner(output)[-2:], [PROMPT, wait_line(b"D:\\UPLOAD", b" Abort!")])
        self.assertEqual(self.assert_whole(originals), [])
        self.assertEqual(self.board.leftovers(), [])

    def test_a_run_whose_working_folder_is_the_upload_folder_locks_it_once(self):
        shutil.copy(self.board.work / "TULVEXA.CNF", self.board.upload / "TULVEXA.CNF")
        originals = upload(self.board, ["ONE.ZIP", "TWO.ZIP"])
        code, output = Running(self.board, cwd=self.board.upload).end(timeout=60)
        self.assertEqual(code, 0, output)
        self.assertEqual(len(self.assert_whole(originals)), 2)
        self.assertEqual(sorted(p.name for p in self.board.upload.iterdir()),
                         ["ONE.ZIP", "TULVEXA.CNF", "TWO.ZIP"])


class StoppedFromOutside(TurnsTestCase):
    def test_a_stop_signal_ends_the_run_after_the_archive_in_hand(self):
        comspec = slow_interpreter(self.board)
        for signal_number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=signal_number.name):
                originals = upload(self.board, [f"{signal_number.name[3]}{i}.ZIP" for i in range(5)])
                run = Running(self.board, COMSPEC=comspec)
                run.wait_for(b"* ADD internal publicity to ")  # its copy command runs now
                run.stop_group(signal_number)
                time.sleep(0.05)
                run.stop_group(signal_number)  # a second one changes nothing
                code, output = run.end()
                self.assertEqual(code, 128 + signal_number, output)
                self.assertTrue(output.endswith(b"* Abort!\r\n* THE END\r\n"), output)
                stamped = self.assert_whole(originals, stamped_at_least=1)
                self.assertLess(len(stamped), len(originals))
                self.assertEqual(self.board.leftovers(), [])
                for name in originals:
                    (self.board.upload / name).unlink()

    def test_a_stop_at_the_prompt_ends_the_run_as_a_break_does(self):
        originals = upload(self.board, ["ONE.ZIP"])
        run = Running(self.board, reply=None)
        run.wait_for(b"* ZIP directory (D:\\UPLOAD) >> ")
        run.stop_group(signal.SIGHUP)
        code, output = run.end()
        self.assertEqual(code, 128 + signal.SIGHUP)
        self.assertTrue(output.endswith(b"* ZIP directory (D:\\UPLOAD) >> *Rupture*"), output)
        self.assertEqual(self.assert_whole(originals), [])
        self.assertEqual(self.board.leftovers(), [])

    def test_output_that_can_no_longer_be_written_never_stops_the_run(self):
        for label in ("a closed pipe", "a full disk"):
            with self.subTest(output=label):
                originals = upload(self.board, [f"{label[2].upper()}{i:02}.ZIP" for i in range(30)])
                if label == "a full disk":
                    with open("/dev/full", "wb") as full:
                        run = Running(self.board, stdout=full)
                else:
                    reading, writing = os.pipe()
                    run = Running(self.board, stdout=writing)
                    os.close(writing)
                    seen = b""
                    while b"* Use [ESC] to abort!" not in seen:
                        chunk = os.read(reading, 4096)
                        self.assertTrue(chunk, seen)
                        seen += chunk
                    os.close(reading)  # as `tulvexa | head` does once it has its lines
                code, _ = run.end()
                self.assertEqual(code, 0)
                self.assertEqual(len(self.assert_whole(originals)), len(originals))
                self.assertEqual(self.board.leftovers(), [])
                for name in originals:
                    (self.board.upload / name).unlink()


def normal_mode(stty):
    return {"icanon", "echo", "isig"} <= set(stty.split())


@unittest.skipUnless(TmuxScreen.available(), "tmux is not installed")
class KeysWhileCommandsRun(TurnsTestCase):
    def screen(self):
        # The tmux server hands its own environment to the program: the slow COMSPEC with it.
        with mock.patch.dict(os.environ, {"COMSPEC": slow_interpreter(self.board)}):
            screen = TmuxScreen(self.board)
        self.addCleanup(screen.close)
        screen.wait_for_row(13, "* ZIP directory (D:\\UPLOAD) >>")
        return screen

    def test_ctrl_c_typed_while_commands_run_is_a_key_thrown_away(self):
        originals = upload(self.board, ["A1.ZIP", "A2.ZIP", "A3.ZIP"])
        screen = self.screen()
        screen.type("D:\\UPLOAD", "Enter")
        screen.wait_for(lambda rows: rows[15].startswith("* ADD internal publicity to A1.ZIP"))
        screen.type("C-c", "C-c")
        rows = screen.wait_for(lambda rows: "* THE END" in rows)
        self.assertEqual(rows[15], "* ADD .ZIP comment to A3.ZIP... Ok!")
        self.assertEqual(rows[16], "* THE END")
        code, stty = screen.exit_status()
        self.assertEqual(code, 0)
        self.assertTrue(normal_mode(stty), stty)
        self.assertEqual(len(self.assert_whole(originals)), 3)
        self.assertEqual(self.board.leftovers(), [])

    def test_esc_then_backspace_typed_while_commands_run_stops_after_the_archive(self):
        originals = upload(self.board, [f"B{i}.ZIP" for i in range(5)])
        screen = self.screen()
        screen.type("D:\\UPLOAD", "Enter")
        screen.wait_for(lambda rows: rows[15].startswith("* ADD internal publicity to B0.ZIP"))
        screen.type("Escape", "BSpace")
        rows = screen.wait_for(lambda rows: "* THE END" in rows)
        self.assertEqual(rows[15], "* ADD .ZIP comment to B0.ZIP... Ok!")
        self.assertEqual(rows[16:18], ["* Abort!", "* THE END"])
        code, stty = screen.exit_status()
        self.assertEqual(code, 0)
        self.assertTrue(normal_mode(stty), stty)
        self.assertEqual(self.assert_whole(originals), ["B0.ZIP"])
        self.assertEqual(self.board.leftovers(), [])

    def test_a_terminal_that_goes_away_mid_run_leaves_every_archive_whole(self):
        originals = upload(self.board, [f"C{i}.ZIP" for i in range(4)])
        screen = self.screen()
        shell = int(screen.tmux("display-message", "-t", "t", "-p", "#{pane_pid}"))
        screen.type("D:\\UPLOAD", "Enter")
        screen.wait_for(lambda rows: rows[15].startswith("* ADD internal publicity to C0.ZIP"))
        children = f"/proc/{shell}/task/{shell}/children"
        with open(children) as listed:
            program = int(listed.read().split()[0])
        screen.close()  # the session goes: a hang-up, then a terminal that reads and writes nothing
        deadline = time.monotonic() + 60
        while os.path.exists(f"/proc/{program}") and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(os.path.exists(f"/proc/{program}"))
        self.assert_whole(originals, stamped_at_least=1)
        self.assertEqual(self.board.leftovers(), [])


if __name__ == "__main__":
    unittest.main()
