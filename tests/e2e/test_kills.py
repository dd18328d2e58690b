"""Runs killed outright, then one more run: every archive holds its publicity once, with the
comment, or is as it was, and nothing is left behind (no copy, no dir.$$$, no journal of the run
or of pkzip). Also pkzip cut short and the archive replaced under its name, and journals planted
by someone else."""
import io
import os
import random
import re
import signal
import struct
import subprocess
import sys
import time
import unittest
import zipfile
import zlib
from collections import Counter

from board import BIN, COMMENT, CRLF, LIBEXEC, PUBLICITY, Board, check_archive
from scratch_boards import RUN_JOURNAL_SLOT as SLOT, run_journal_step
from test_turns import FolderHeld, Running

COPY_NAME = re.compile(r"^[A-Z0-9]{8}\.TXT$")
RUN_JOURNAL = ".tulvexa-run"
STEPS = {1: "copy being made", 2: "member being added", 3: "comment being set", 4: "done"}
UPLOADS = 20





def run_journal_copy(path):
    """The copy name of the latest record of a run journal."""
    data = path.read_bytes()
    slots = [data[at:at + SLOT] for at in (0, SLOT) if data[at:at + 8] == b"TVXRUN01"]
    slot = max(slots, key=lambda slot: struct.unpack_from("<Q", slot, 8)[0])
    at = 44
    for _ in range(2):
        at += 2 + struct.unpack_from("<H", slot, at)[0]
    return slot[at + 2:at + 2 + struct.unpack_from("<H", slot, at)[0]].decode()


def run_journal(step, archive, dos_path, copy_name, sequence=1):
    """A run journal as a run writes it, for an archive (host path) stopped at `step`."""
    st = os.lstat(archive)
    seconds, _, fraction = subprocess.run(["stat", "-c", "%.9W", str(archive)], check=True,
                                          stdout=subprocess.PIPE, text=True).stdout.partition(".")
    birth = int(seconds) * 1_000_000_000 + int(fraction or 0)
    fields = b"".join(struct.pack("<H", len(f)) + f
                      for f in (bytes(archive), dos_path.encode(), copy_name.encode()))
    slot = b"TVXRUN01" + struct.pack("<QB3xQQQ", sequence, step, st.st_dev, st.st_ino,
                                     birth) + fields
    slot += struct.pack("<I", zlib.crc32(slot))
    return bytes(SLOT) + slot.ljust(SLOT, b"\0") if sequence % 2 else slot.ljust(2 * SLOT, b"\0")


def undo_journal(archive_path, old, start, complete=True):
    """An undo journal of pkzip's first kind (which today's pkzip takes for foreign) for an
    update of the archive whose bytes were `old`."""
    st = os.stat(archive_path)
    header = b"PKZUNDO1" + struct.pack("<QQQQII", st.st_ino, len(old), start,
                                       int(st.st_mtime), st.st_mtime_ns % 1_000_000_000, 0)
    body = header + old[start:]
    journal = body + struct.pack("<I", zlib.crc32(body)) + b"DONE"
    return journal if complete else journal[:len(journal) // 2]


def undo_path(archive):
    return archive.parent / f".{archive.name}.pkzip-undo"


class KillBoard(Board):
    """A board with a slow interpreter: a wrapper that waits a little before and after each
    command, so that kills spread over every step of a run."""

    def __init__(self):
        super().__init__()
        wrapper = self.c / "SLOWCMD.SH"
        wrapper.write_text("#!/bin/sh\n"
                           "sleep 0.00$(($$ % 10))\n"
                           f"'{LIBEXEC / 'command'}' \"$@\"\n"
                           "status=$?\n"
                           "sleep 0.00$((($$ / 10) % 10))\n"
                           "exit $status\n")
        wrapper.chmod(0o755)
        # Kills its run when the run's line begins with KILL_AT, before that line runs.
        killer = self.c / "KILLAT.SH"
        killer.write_text("#!/bin/sh\n"
                          "case \"$2\" in \"$KILL_AT\"*) kill -9 $PPID; exit 1;; esac\n"
                          f"exec '{LIBEXEC / 'command'}' \"$@\"\n")
        killer.chmod(0o755)
        self.originals = {}

    def fresh_uploads(self):
        for path in self.upload.iterdir():
            path.unlink()
        self.originals = {}
        for i in range(UPLOADS):
            name = f"UP{i:02}.ZIP"
            path = self.zip_upload(name, {"README.TXT": f"upload {i}\r\n".encode() * 40,
                                          "DATA.BIN": random.randbytes(300 + 37 * i)})
            self.originals[name] = path.read_bytes()

    def start(self, slow=True):
        env = self.env(**({"COMSPEC": "C:\\SLOWCMD.SH"} if slow else {}))
        process = subprocess.Popen([str(BIN)], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, cwd=self.work, env=env,
                                   start_new_session=True)
        process.stdin.write(b"D:\\UPLOAD\r\n")
        process.stdin.close()
        return process

    def run_killed_at(self, line_start, reply=b"D:\\UPLOAD\r\n"):
        """A run killed as it hands over the first line that begins with `line_start`."""
        done = subprocess.run([str(BIN)], input=reply, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, cwd=self.work, timeout=120,
                              env=self.env(COMSPEC="C:\\KILLAT.SH", KILL_AT=line_start))
        assert done.returncode == -signal.SIGKILL, done.returncode

    def run_through(self, reply=b"D:\\UPLOAD\r\n"):
        """A run to its end; returns (status, output), whatever goes to standard error."""
        done = subprocess.run([str(BIN)], input=reply, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, cwd=self.work, env=self.env(), timeout=120)
        return done.returncode, done.stdout


def wait_for_group(pgid):
    """Until every process of the group has ended (commands that outlived their run)."""
    for _ in range(2000):
        try:
            os.killpg(pgid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.005)
    raise AssertionError("the commands of a killed run never ended")


class Kills(unittest.TestCase):
    def setUp(self):
        self.board = KillBoard()
        self.addCleanup(self.board.cleanup)

    def assert_stamped_once_and_nothing_left(self, why, also=()):
        for name, original in self.board.originals.items():
            path = self.board.upload / name
            with self.subTest(archive=name, moment=why):
                check_archive(self, path)
                with zipfile.ZipFile(path) as archive, \
                        zipfile.ZipFile(io.BytesIO(original)) as before:
                    added = sorted(set(archive.namelist()) - set(before.namelist()))
                    self.assertEqual(len(added), 1, added)
                    self.assertRegex(added[0], COPY_NAME)
                    self.assertEqual(archive.read(added[0])[:len(PUBLICITY) - 1],
                                     PUBLICITY[:-1])
                    self.assertEqual(archive.comment, COMMENT)
                    for member in before.namelist()[:50]:
                        self.assertEqual(archive.read(member), before.read(member))
        self.assertEqual(self.board.leftovers(), [], why)
        self.assertEqual(sorted(p.name for p in self.board.upload.iterdir()),
                         sorted([*self.board.originals, *also]), why)

    def test_a_run_killed_at_any_moment_is_finished_by_the_next(self):
        random.seed(20261224)
        # How long a whole slow run takes here: the kills are spread over it.
        self.board.fresh_uploads()
        began = time.monotonic()
        self.board.start().wait(timeout=120)
        whole = time.monotonic() - began
        landed = {"group": Counter(), "alone": Counter()}
        pkzip_cut = Counter()
        kills = 0
        # Enough kills that each step of an archive is hit several times (a cap keeps a slow
        # machine from running on for ever).
        while kills < 300 and (kills < 40 or any(
                landed[how][step] < 2 for how in landed for step in STEPS.values()
                if step != "done")):
            how = "group" if kills % 2 == 0 else "alone"
            kills += 1
            self.board.fresh_uploads()
            process = self.board.start()
            time.sleep(random.uniform(0, whole))
            if how == "group":
                os.killpg(process.pid, signal.SIGKILL)
            else:
                process.kill()
            process.wait()
            wait_for_group(process.pid)
            step = run_journal_step(self.board.work / RUN_JOURNAL)
            landed[how][STEPS.get(step, "outside an archive")] += 1
            pkzip_cut[how] += any(p.name.endswith(".pkzip-undo")
                                  for p in self.board.upload.iterdir())

            code, out = self.board.run_through()
            why = f"kill {kills} ({how}) at {STEPS.get(step, 'outside an archive')}"
            self.assertEqual(code, 0, why + "\n" + out.decode("cp850"))
            if step in (2, 3):
                # The stamp is one update: a stopped one is kept whole (its tail is the
                # reference's) or undone whole, never finished by setting the comment again.
                verb = rb"(take publicity out of |clean up after )"
                self.assertRegex(out, rb"\* Finish stopped run: " + verb +
                                 rb"D:\\UPLOAD\\UP\d\d\.ZIP\.\.\. Ok!\r\n", why)
            elif step is None:
                self.assertNotIn(b"Finish stopped run", out, why)
            self.assert_stamped_once_and_nothing_left(why)
        print(f"\n{kills} kills over runs of {whole:.2f} s: landed {dict(landed['group'])} "
              f"(whole group), {dict(landed['alone'])} (tulvexa alone); an undo journal left "
              f"by pkzip {dict(pkzip_cut)}", file=sys.stderr)
        for how in landed:
            for step in ("copy being made", "member being added", "comment being set"):
                self.assertGreater(landed[how][step], 0, (how, step, landed))

    def test_a_run_killed_between_its_add_and_its_comment_leaves_a_record_the_next_clears(self):
        """pkzip's add stages the copy in the upload folder's stamp journal and leaves the
        archive alone, for the comment that follows; a run killed before that comment leaves
        the staged record, and the next run forgets it, stamps the archive once and leaves
        nothing."""
        self.board.fresh_uploads()
        killer = self.board.c / "KILLZ.SH"
        killer.write_text("#!/bin/sh\n"
                          "case \"$2\" in *\" -z \"*) kill -9 $PPID; exit 1;; esac\n"
                          f"exec '{LIBEXEC / 'command'}' \"$@\"\n")
        killer.chmod(0o755)
        done = subprocess.run([str(BIN)], input=b"D:\\UPLOAD\r\n", stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, cwd=self.board.work, timeout=120,
                              env=self.board.env(COMSPEC="C:\\KILLZ.SH"))
        self.assertEqual(done.returncode, -signal.SIGKILL)
        self.assertEqual(run_journal_step(self.board.work / RUN_JOURNAL), 3)
        self.assertEqual([p for p in self.board.upload.iterdir() if p.name.endswith(".pkzip-undo")],
                         [])
        record = (self.board.upload / ".tulvexa-stamp").read_bytes()
        self.assertEqual(record[:8], b"TVXSTMP1")
        self.assertEqual(record[8:12], b"\x01\0\0\0")  # staged
        # The archive was not touched by the add.
        for name, original in self.board.originals.items():
            if (self.board.upload / name).read_bytes() == original:
                continue
            with zipfile.ZipFile(self.board.upload / name) as archive:
                self.assertEqual(archive.comment, COMMENT, name)

        code, out = self.board.run_through()
        self.assertEqual(code, 0, out.decode("cp850"))
        self.assertRegex(out, rb"\* Finish stopped run: take publicity out of "
                              rb"D:\\UPLOAD\\UP\d\d\.ZIP\.\.\. Ok!\r\n")
        self.assert_stamped_once_and_nothing_left("killed between the add and the comment")

    def test_a_last_step_lost_to_a_power_cut_is_done_again_to_the_same_end(self):
        """Only an archive's first record of the run journal is synced: a power cut may leave
        any step before the one reached. The next run finishes from the archive itself: the
        comment being set, as before it, an archive that ends like the reference is left as it
        is (unchanged, byte for byte), any other has the copy taken out if it went in at all. Either way the copy is deleted, every archive is
        stamped once, and one more run changes nothing."""
        clean, out = b"clean up after ", b"take publicity out of "
        # The step that the disk kept, what the archive had reached, the line then shown.
        cases = ((3, "stamped", clean), (3, "untouched", out), (2, "untouched", out),
                 (2, "stamped", clean),
                 (1, "untouched", out), (1, "copy in", out), (1, "stamped", clean))
        for step, reached, verb in cases:
            with self.subTest(step=STEPS[step], archive=reached):
                self.board.fresh_uploads()
                victim = self.board.upload / "UP05.ZIP"
                copy = "Q7ZK03LB.TXT"
                if reached == "stamped":
                    code, output = self.board.run_through()
                    self.assertEqual(code, 0, output.decode("cp850"))
                    with zipfile.ZipFile(victim) as archive:
                        copy = [n for n in archive.namelist() if COPY_NAME.match(n)][0]
                (self.board.work / copy).write_bytes(PUBLICITY)
                if reached == "copy in":
                    added = subprocess.run([str(LIBEXEC / "pkzip"), "-k", "D:\\UPLOAD\\UP05.ZIP",
                                            copy], cwd=self.board.work, env=self.board.env(),
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    self.assertEqual(added.returncode, 0)
                    with zipfile.ZipFile(victim) as archive:
                        self.assertIn(copy, archive.namelist())
                before = {p.name: p.read_bytes() for p in self.board.upload.iterdir()}
                (self.board.work / RUN_JOURNAL).write_bytes(
                    run_journal(step, victim, "D:\\UPLOAD\\UP05.ZIP", copy))
                code, output = self.board.run_through()
                self.assertEqual(code, 0, output.decode("cp850"))
                self.assertIn(b"* Finish stopped run: " + verb + b"D:\\UPLOAD\\UP05.ZIP... Ok!\r\n",
                              output)
                if reached == "stamped":
                    self.assertEqual({p.name: p.read_bytes() for p in self.board.upload.iterdir()},
                                     before)
                why = f"a power cut that kept {STEPS[step]} with the archive {reached}"
                self.assert_stamped_once_and_nothing_left(why)
                after = {p.name: p.read_bytes() for p in self.board.upload.iterdir()}
                code, output = self.board.run_through()
                self.assertEqual(code, 0, output.decode("cp850"))
                self.assertNotIn(b"Finish stopped run", output)
                self.assertEqual({p.name: p.read_bytes() for p in self.board.upload.iterdir()},
                                 after, why)
                self.assertEqual(self.board.leftovers(), [], why)

    def test_pkzip_killed_at_any_moment_of_its_update_then_the_archive_kept_or_replaced(self):
        """A run killed as pkzip adds its copy to a large archive (so that pkzip takes a while),
        pkzip killed at moments spread over its update; then the archive is kept, or replaced
        under its name by a new upload (which may well get the inode number the old one freed),
        and one more run: the archive is stamped once, or the new upload never touched."""
        random.seed(1224)
        big = io.BytesIO()
        with zipfile.ZipFile(big, "w") as archive:
            for i in range(40000):
                archive.writestr(f"F{i:05}.TXT", b"x")
        big = big.getvalue()
        small = self.board.zip_upload("UP01.ZIP", {"README.TXT": b"small\r\n"}).read_bytes()
        path = self.board.upload / "UP00.ZIP"

        def pkzip_add(copy):
            return subprocess.Popen([str(LIBEXEC / "pkzip"), "-k", "D:\\UPLOAD\\UP00.ZIP", copy],
                                    cwd=self.board.work, env=self.board.env(),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        path.write_bytes(big)
        (self.board.work / "Q7ZK03LB.TXT").write_bytes(PUBLICITY)
        began = time.monotonic()
        self.assertEqual(pkzip_add("Q7ZK03LB.TXT").wait(), 0)
        whole = time.monotonic() - began
        (self.board.work / "Q7ZK03LB.TXT").unlink()

        landed = Counter()
        moments = 40
        for i in range(moments):
            replace = i % 2 == 1
            path.write_bytes(big)
            self.board.originals = {"UP00.ZIP": big, "UP01.ZIP": small}
            self.board.run_killed_at("pkzip -k D:\\UPLOAD\\UP00.ZIP ")
            self.assertEqual(run_journal_step(self.board.work / RUN_JOURNAL), 2)
            pkzip = pkzip_add(run_journal_copy(self.board.work / RUN_JOURNAL))
            time.sleep(whole * i / moments)
            pkzip.kill()
            pkzip.wait()
            state = ("journal left" if undo_path(path).exists() else "no journal",
                     "archive as it was" if path.read_bytes() == big else "archive changed")
            landed[state] += 1
            why = f"pkzip killed after {whole * i / moments * 1000:.1f} ms: {state}"
            if replace:
                path.unlink()
                self.board.zip_upload("UP00.ZIP", {"NEW.TXT": b"new upload"}, comment=COMMENT)
                replaced = path.read_bytes()
                del self.board.originals["UP00.ZIP"]
            code, out = self.board.run_through()
            self.assertEqual(code, 0, why + "\n" + out.decode("cp850"))
            if replace:
                self.assertIn(b"* Finish stopped run: clean up after D:\\UPLOAD\\UP00.ZIP... Ok!"
                              b"\r\n", out, why)
                self.assertEqual(path.read_bytes(), replaced, why)
                self.assert_stamped_once_and_nothing_left(why, also=["UP00.ZIP"])
            else:
                self.assertIn(b"* Finish stopped run: take publicity out of "
                              b"D:\\UPLOAD\\UP00.ZIP... Ok!\r\n", out, why)
                self.assert_stamped_once_and_nothing_left(why)
            for done in self.board.upload.iterdir():
                done.unlink()
            (self.board.upload / "UP01.ZIP").write_bytes(small)
        print(f"\npkzip killed at {moments} moments over its {whole * 1000:.0f} ms update: "
              f"{dict(landed)}", file=sys.stderr)

    def stop_a_run_in_another_upload_folder(self):
        """D:\\OTHER holds the first two fresh uploads; a run over it is killed while it sets
        UP01.ZIP's comment. Returns that folder."""
        other = self.board.d / "OTHER"
        other.mkdir()
        self.board.fresh_uploads()
        for name in ("UP00.ZIP", "UP01.ZIP"):
            (other / name).write_bytes(self.board.originals[name])
        self.board.run_killed_at("pkzip -k D:\\OTHER\\UP01.ZIP -z", reply=b"D:\\OTHER\r\n")
        return other

    def finish_once_the_other_folder_is_free(self, run, held, other):
        """Nothing of the stopped run is touched while another run holds its folder; once it
        is free, the waiting run finishes the stopped one and then its own."""
        self.assertEqual(run_journal_step(self.board.work / RUN_JOURNAL), 3)
        with zipfile.ZipFile(other / "UP01.ZIP") as archive:
            self.assertEqual(archive.comment, b"")
        held.release()
        self.assertEqual(run.proc.wait(timeout=120), 0, run.output)
        # The stamp was cut before its comment: undone whole, for the next run over that folder.
        self.assertIn(b"* Finish stopped run: take publicity out of D:\\OTHER\\UP01.ZIP... Ok!\r\n",
                      run.output)
        self.assertEqual((other / "UP01.ZIP").read_bytes(), self.board.originals["UP01.ZIP"])
        self.assertEqual(sorted(p.name for p in other.iterdir()), ["UP00.ZIP", "UP01.ZIP"])
        self.assert_stamped_once_and_nothing_left("the run in D:\\UPLOAD")

    def test_a_stopped_run_in_another_upload_folder_is_finished_under_that_folders_lock(self):
        other = self.stop_a_run_in_another_upload_folder()
        self.assertEqual(run_journal_step(self.board.work / RUN_JOURNAL), 3)
        held = FolderHeld(other)
        self.addCleanup(held.release)
        run = Running(self.board)
        run.wait_for(b"* Wait for the run in D:\\OTHER to end...")
        self.finish_once_the_other_folder_is_free(run, held, other)
        self.assertIn(b"* Wait for the run in D:\\OTHER to end... Ok!\r\n"
                      b"* Finish stopped run: take publicity out of D:\\OTHER\\UP01.ZIP... Ok!\r\n"
                      b"* Search files in D:\\UPLOAD\\*.ZIP", run.output)
        self.board.originals = {"UP00.ZIP": self.board.originals["UP00.ZIP"],
                                "UP01.ZIP": self.board.originals["UP01.ZIP"]}
        self.board.upload = other
        # Its stamp undone whole, the archive is stamped by the next run over its folder.
        code, out = self.board.run_through(reply=b"D:\\OTHER\r\n")
        self.assertEqual(code, 0, out.decode("cp850"))
        self.assert_stamped_once_and_nothing_left("the stopped run's D:\\OTHER")

    def test_a_run_stopped_while_this_one_waits_is_finished_under_its_folders_lock(self):
        # The run journal appears in the working folder while the run waits for that folder:
        # the folder it names is locked too before the stopped run is finished.
        other = self.stop_a_run_in_another_upload_folder()
        journal = self.board.work / RUN_JOURNAL
        stash = self.board.c / "STASHED.RUN"
        journal.rename(stash)
        working = FolderHeld(self.board.work)
        self.addCleanup(working.release)
        held = FolderHeld(other)
        self.addCleanup(held.release)
        run = Running(self.board)
        run.wait_for(b"* Wait for the run in C:\\BBS to end...")
        stash.rename(journal)
        working.release()
        run.wait_for(b"* Wait for the run in D:\\OTHER to end...")
        self.finish_once_the_other_folder_is_free(run, held, other)

    def test_planted_journals_change_nothing(self):
        self.board.fresh_uploads()
        code, _ = self.board.run_through()
        self.assertEqual(code, 0)
        stamped = {p.name: p.read_bytes() for p in self.board.upload.iterdir()}
        victim = self.board.upload / "UP05.ZIP"
        other = self.board.upload / "UP06.ZIP"
        (self.board.work / "KEEP.TXT").write_bytes(b"the sysop's")
        plants = {
            "a pkzip journal of garbage": lambda: undo_path(victim).write_bytes(b"PKZUNDO1 junk"),
            "a pkzip journal of the older kind": lambda: undo_path(victim).write_bytes(
                undo_journal(other, b"\0" * 4000, 10)),
            "a torn run journal": lambda: (self.board.work / RUN_JOURNAL).write_bytes(
                run_journal(2, victim, "D:\\UPLOAD\\UP05.ZIP", "Q7ZK03LB.TXT")[:SLOT + 40]),
            "a run journal of garbage": lambda: (self.board.work / RUN_JOURNAL).write_bytes(
                os.urandom(3000)),
            "a run journal whose copy is the sysop's file": lambda: (
                self.board.work / RUN_JOURNAL).write_bytes(
                run_journal(2, victim, "D:\\UPLOAD\\UP05.ZIP", "KEEP.TXT")),
            "a run journal that redirects": lambda: (self.board.work / RUN_JOURNAL).write_bytes(
                run_journal(3, victim, "D:\\UPLOAD\\UP05.ZIP>KEEP.TXT", "Q7ZK03LB.TXT")),
            "a run journal of another file under the archive's name": lambda: (
                self.board.work / RUN_JOURNAL).write_bytes(
                run_journal(2, other, "D:\\UPLOAD\\UP05.ZIP", "Q7ZK03LB.TXT")),
        }
        for what, plant in plants.items():
            with self.subTest(plant=what):
                plant()
                code, out = self.board.run_through()
                self.assertEqual(code, 0, out.decode("cp850"))
                self.assertEqual({p.name: p.read_bytes() for p in self.board.upload.iterdir()},
                                 stamped)
                self.assertEqual((self.board.work / "KEEP.TXT").read_bytes(), b"the sysop's")
                self.assertEqual(self.board.leftovers(), ["KEEP.TXT"])


if __name__ == "__main__":
    unittest.main()
