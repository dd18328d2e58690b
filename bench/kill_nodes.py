#!/usr/bin/env python3
"""Several nodes over one upload folder, their runs killed at random moments: what is left.

A board of NODES nodes: each node has its own working folder (TULVEXA.CNF, its run journal, its
publicity copies) on a drive of its own in its own DOS_DRIVES; all of them share the upload folder
(drive D) and the board's folder with the comment and the publicity file (drive C). Every round
new uploads arrive (made with Info-ZIP zip, moved into the upload folder whole, as an uploader
finishing its file; some are hostile: not a ZIP, read-only, a second name elsewhere, a symbolic
link), every node starts a run, and runs are killed with SIGKILL at random moments, the run alone
or its whole process group; a killed node starts again at once. Once enough kills have landed and
enough archives have arrived, every node runs once to its end (the clean runs), then once more
(the second runs, which must change nothing).

Then every upload is judged:

  stamped once   the publicity once, the comment, every original member byte for byte, the date
  doubled        two or more publicity copies
  unstamped      a sound archive without its copy or without the comment
  lost/damaged   gone, not a plain file, refused by unzip -t or Python's zipfile, or an original
                 member missing or changed
  hostile        a file that no run may change (not a ZIP, a second name, a symbolic link) that
                 changed

and every folder (the upload folder, each working folder, the board's folder, the folder of the
links' other ends) is searched for files that no run should leave: copies, journals, list files,
hidden files. The figures go to standard output (and with --json to a file); the exit status is 0
when every figure that counts a fault is 0, 1 otherwise.

  bench/kill_nodes.py                 4 nodes, 1,000 kills or more over 4,000 archives or more
  bench/kill_nodes.py --quick         the same board, 40 kills over 160 archives (a smoke test)
  bench/kill_nodes.py --started       every line started as a program (the board's own COMSPEC)
  bench/kill_nodes.py --restamp       a board that changed its advertisement (below)
  bench/kill_nodes.py --seed 7 --nodes 3 --kills 200 --archives 800 --keep

With --restamp, the board has changed its advertisement: the uploads arrive stamped by the
board as it was (its old comment, and a copy of its old publicity file, or copies of two old ones,
made as a run makes them), a few with no stamp at all, and every run is a restamp that names both
old publicity files (TULVEXA_RESTAMP). A stamped once upload then also holds no old copy; one
that keeps an old copy beside the new one counts under "old copies left".

The programs are those of TULVEXA_BUILD (default: the build folder of the tests, ./build), or
TULVEXA_BIN and TULVEXA_LIBEXEC where they are set, as for the end-to-end tests.
"""
import argparse
import io
import json
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import zipfile
from collections import Counter
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests/e2e"))
from scratch_boards import remove_board, run_journal_step  # noqa: E402
BUILD = Path(os.environ.get("TULVEXA_BUILD", REPO / "build"))
# As the end-to-end tests name them, or those of the build folder.
TULVEXA = Path(os.environ.get("TULVEXA_BIN", BUILD / "bin/tulvexa"))
LIBEXEC = Path(os.environ.get("TULVEXA_LIBEXEC", BUILD / "libexec/tulvexa"))

COMMENT = (b"\x1b[1;33m\xc9\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xbb\r\n"
           b"\xba \x1b[36mTULVEXA BBS\x1b[33m \xba  Node 1: +33 1 23 45 67 89 \x82t\x82 comme hiver\r\n"
           b"\xc8\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xbc\x1b[0m\r\n")
PUBLICITY = b"Downloaded from TULVEXA BBS, the board that never sleeps.\r\n" * 3
CONFIGURATION = b"C:\\PCB\\MAIN\\KELVADRO.TXT\r\nC:\\ADS\\PROMO.TXT\r\n"
BOARD_FILES = {"PCB/MAIN/KELVADRO.TXT": COMMENT, "ADS/PROMO.TXT": PUBLICITY}

# --restamp: the board's advertisement before, and the one before that.
OLD_COMMENT = (b"\x1b[1;32m\xc9\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xbb\r\n"
               b"\xba \x1b[36mTULVEXA BBS\x1b[32m \xba  the old number: +33 1 11 11 11 11\r\n"
               b"\xc8\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xbc\x1b[0m\r\n")
OLD_PUBLICITY = {"OLD.TXT": b"Downloaded from TULVEXA BBS, +33 1 11 11 11 11.\r\n" * 2,
                 "OLDER.ANS": b"\x1b[1;31mTULVEXA BBS\x1b[0m, 2400 baud, +33 1 00 00 00 00\r\n"}
RESTAMP = ";".join(f"C:\\ADS\\{name}" for name in OLD_PUBLICITY)


def old_copy(rng, publicity):
    """A copy of an old publicity file as a run made it: maybe its last byte made zero, then
    0 to 77 zero bytes."""
    data = publicity[:-1] + (b"\0" if rng.random() < 0.5 else publicity[-1:])
    return data + b"\0" * rng.randint(0, 77)


def is_old_copy(data):
    for publicity in OLD_PUBLICITY.values():
        n = len(publicity)
        if (n <= len(data) <= n + 77 and not data[n:].strip(b"\0")
                and data[:n - 1] == publicity[:n - 1] and data[n - 1] in (publicity[n - 1], 0)):
            return True
    return False

# One upload in HOSTILE_EVERY is hostile, of these kinds in turn.
HOSTILE_KINDS = ("not a zip", "read-only", "second name", "symbolic link")
HOSTILE_EVERY = 6

RUN_JOURNAL = ".tulvexa-run"
STEPS = {None: "outside an archive", 1: "copy being made", 2: "member being added",
         3: "comment being set", 4: "archive done"}





class Upload:
    def __init__(self, name, kind, original, members=None, mtime_ns=None, target=None):
        self.name = name          # its name in the upload folder
        self.kind = kind          # "plain" or one of HOSTILE_KINDS
        self.original = original  # its bytes as uploaded (for a link: its target's)
        self.members = members    # {member: bytes} of an archive
        self.mtime_ns = mtime_ns
        self.target = target      # the other name, or the link's target, outside the drives


class Campaign:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.root = Path(tempfile.mkdtemp(prefix="tulvexa-nodes-", dir=args.scratch))
        self.board = self.root / "BOARD"        # drive C of every node
        self.shared = self.root / "SHARED"      # drive D of every node
        self.upload = self.shared / "UPLOAD"
        self.away = self.root / "AWAY"          # on no drive: second names, links' targets
        self.staging = self.root / "STAGING"    # where uploads are made before they arrive
        self.nodes = [self.root / f"NODE{n}" for n in range(1, args.nodes + 1)]
        self.tools = self.root / "TOOLS"        # drive T: the board's own COMSPEC
        for folder in (self.upload, self.away, self.staging, self.tools):
            folder.mkdir(parents=True)
        # With --started, every line is a program of its own: the board's own interpreter,
        # which becomes the bundled one. A kill of the run alone then leaves its command on.
        (self.tools / "COMMAND.SH").write_text(f"#!/bin/sh\nexec '{LIBEXEC / 'command'}' \"$@\"\n")
        (self.tools / "COMMAND.SH").chmod(0o755)
        board_files = dict(BOARD_FILES)
        if args.restamp:
            board_files.update({f"ADS/{name}": data for name, data in OLD_PUBLICITY.items()})
        for name, data in board_files.items():
            (self.board / name).parent.mkdir(parents=True, exist_ok=True)
            (self.board / name).write_bytes(data)
        for node in self.nodes:
            (node / "BBS").mkdir(parents=True)
            (node / "BBS/TULVEXA.CNF").write_bytes(CONFIGURATION)
        self.uploads = []
        self.stamped_before = Counter()  # --restamp: how the uploads came
        self.statuses = Counter()
        self.landed = Counter()
        self.kills = 0

    # ----------------------------------------------------------------------------------------
    # Uploads

    def env(self, node):
        env = {k: v for k, v in os.environ.items()
               if k not in ("COMSPEC", "DOS_PINNED_NAMES", "TULVEXA_LOG")}
        env["DOS_DRIVES"] = f"C={self.board};D={self.shared};E={node};T={self.tools}"
        if self.args.started:
            env["COMSPEC"] = "T:\\COMMAND.SH"
        if self.args.logs:
            env["TULVEXA_LOG"] = str(Path(self.args.logs).resolve() / f"{node.name}.log")
        env.pop("TULVEXA_RESTAMP", None)
        if self.args.restamp:
            env["TULVEXA_RESTAMP"] = RESTAMP
        return env

    def stamped_as_before(self, data):
        """An upload as the board stamped it before its change: one old copy, or two, and the
        old comment; one in five has no stamp."""
        if self.rng.random() < 0.2:
            self.stamped_before["no stamp"] += 1
            return data
        names = list(OLD_PUBLICITY)
        chosen = names if self.rng.random() < 0.3 else [self.rng.choice(names)]
        self.stamped_before["two old copies" if len(chosen) == 2 else "one old copy"] += 1
        buffer = io.BytesIO(data)
        with zipfile.ZipFile(buffer, "a", zipfile.ZIP_DEFLATED) as archive:
            for name in chosen:
                copy = "".join(self.rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")
                               for _ in range(8)) + "." + name[-3:]
                archive.writestr(copy, old_copy(self.rng, OLD_PUBLICITY[name]))
            archive.comment = OLD_COMMENT
        return buffer.getvalue()

    def zip_with_info_zip(self, index):
        """An archive made by Info-ZIP zip from a few random files; returns (bytes, members)."""
        source = self.staging / f"src{index}"
        source.mkdir()
        members = {}
        for m in range(self.rng.randint(1, 4)):
            if self.rng.random() < 0.5:
                data = (f"upload {index} file {m}\r\n".encode()
                        * self.rng.randint(1, 400))
            else:
                data = self.rng.randbytes(self.rng.randint(0, 6000))
            name = f"F{m}{'.TXT' if m % 2 else '.BIN'}"
            (source / name).write_bytes(data)
            members[name] = data
        level = self.rng.choice(["-0", "-6", "-9"])
        target = self.staging / f"out{index}.zip"
        subprocess.run(["zip", "-q", "-X", "-D", level, str(target), *sorted(members)],
                       cwd=source, check=True)
        shutil.rmtree(source)
        data = target.read_bytes()
        target.unlink()
        if self.args.restamp:
            data = self.stamped_as_before(data)
        return data, members

    def upload_name(self, index):
        # Mostly 8.3 names; some long, lower-case ones that the drive map gives aliases.
        if self.rng.random() < 0.2:
            return f"upload {index:05} of the night.zip"
        return f"U{index:05}.ZIP"

    def arrive(self, name, data, mode=0o644):
        """An upload finished: made beside, then moved in whole."""
        staged = self.staging / "arriving"
        staged.write_bytes(data)
        os.chmod(staged, mode)
        os.rename(staged, self.upload / name)
        return os.stat(self.upload / name).st_mtime_ns

    def new_uploads(self, count):
        for _ in range(count):
            index = len(self.uploads)
            name = self.upload_name(index)
            kind = "plain"
            if index % HOSTILE_EVERY == HOSTILE_EVERY - 1:
                kind = HOSTILE_KINDS[(index // HOSTILE_EVERY) % len(HOSTILE_KINDS)]
            if kind == "not a zip":
                data = self.rng.choice([b"", b"PK\x03\x04", self.rng.randbytes(3000),
                                        b"Not an archive at all.\r\n" * 20])
                self.arrive(name, data)
                self.uploads.append(Upload(name, kind, data))
                continue
            data, members = self.zip_with_info_zip(index)
            if kind == "symbolic link":
                target = self.away / f"target{index}.zip"
                target.write_bytes(data)
                os.symlink(target, self.upload / name)
                self.uploads.append(Upload(name, kind, data, members, target=target))
                continue
            mtime = self.arrive(name, data, 0o444 if kind == "read-only" else 0o644)
            upload = Upload(name, kind, data, members, mtime)
            if kind == "second name":
                upload.target = self.away / f"second{index}.zip"
                os.link(self.upload / name, upload.target)
            self.uploads.append(upload)

    # ----------------------------------------------------------------------------------------
    # Runs

    def start(self, node):
        return subprocess.Popen([str(TULVEXA), "D:\\UPLOAD"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                cwd=node / "BBS", env=self.env(node), start_new_session=True)

    @staticmethod
    def wait_for_group(pgid):
        """Until every process of the group has ended (commands that outlived their run)."""
        while True:
            try:
                os.killpg(pgid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.002)

    def round(self, kills, length):
        """Every node runs; `kills` SIGKILLs at random moments within `length` seconds, each to
        a live run, alone or with its process group; a killed node starts again at once.
        Returns how long the round took and how many kills landed."""
        began = time.monotonic()
        order = list(range(len(self.nodes)))
        self.rng.shuffle(order)
        running = {}
        for n in order:
            running[n] = self.start(self.nodes[n])
            time.sleep(self.rng.uniform(0, length / 20))
        # Half of the kills at a random moment of the round, when most runs wait for their
        # turn at the upload folder; the other half first, each at a step of an archive or
        # outside one.
        in_archive = sum(self.rng.random() < 0.5 for _ in range(kills))
        moments = [None] * in_archive + sorted(self.rng.uniform(0, length)
                                               for _ in range(kills - in_archive))
        landed = 0
        groups = []
        for moment in moments:
            if moment is None:
                n = self.at_a_step(running, time.monotonic() + max(length, 0.5))
            else:
                delay = began + moment - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                alive = [n for n, p in running.items() if p.poll() is None]
                n = self.rng.choice(alive) if alive else None
            if n is None:
                continue
            process = running[n]
            whole_group = self.rng.random() < 0.5
            try:
                if whole_group:
                    os.killpg(process.pid, signal.SIGKILL)
                else:
                    process.send_signal(signal.SIGKILL)
            except ProcessLookupError:
                continue
            process.wait()
            if process.returncode != -signal.SIGKILL:
                self.statuses[process.returncode] += 1
                continue  # it had ended by itself just before
            landed += 1
            step = run_journal_step(self.nodes[n] / "BBS" / RUN_JOURNAL)
            how = "process group" if whole_group else "run alone"
            self.landed[(how, STEPS.get(step, "?"))] += 1
            groups.append(process.pid)
            running[n] = self.start(self.nodes[n])
        for process in running.values():
            self.statuses[process.wait()] += 1
        for pgid in groups:
            self.wait_for_group(pgid)
        return time.monotonic() - began, landed

    def at_a_step(self, running, deadline):
        """The first run found at a step, picked at random among making the copy, adding it,
        setting the comment (as its run journal says) and outside an archive (no step: starting,
        waiting for the folder, listing, skipping), up to 0.5 ms on. A run spends little time
        outside an archive, so a kill at a random moment seldom finds one there."""
        step = self.rng.choice((None, 1, 2, 3))
        while time.monotonic() < deadline:
            alive = [n for n, p in running.items() if p.poll() is None]
            if not alive:
                return None
            for n in alive:
                if run_journal_step(self.nodes[n] / "BBS" / RUN_JOURNAL) == step:
                    time.sleep(self.rng.uniform(0, 0.0005))
                    return n
            time.sleep(0.0002)
        return None

    def run_to_end(self, node):
        done = subprocess.run([str(TULVEXA), "D:\\UPLOAD"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=node / "BBS",
                              env=self.env(node), timeout=3600)
        return done.returncode

    # ----------------------------------------------------------------------------------------
    # What is left

    def snapshot(self):
        """Every entry under the board's folders: kind, mode, size, date and bytes."""
        seen = {}
        for top in (self.board, self.shared, self.away, *self.nodes):
            for path in sorted(top.rglob("*")):
                st = os.lstat(path)
                if stat.S_ISREG(st.st_mode):
                    content = path.read_bytes()
                elif stat.S_ISLNK(st.st_mode):
                    content = os.readlink(path).encode()
                else:
                    # A folder's date moves with every file made and removed in it.
                    seen[str(path.relative_to(self.root))] = (stat.S_IFMT(st.st_mode), st.st_mode)
                    continue
                seen[str(path.relative_to(self.root))] = (stat.S_IFMT(st.st_mode), st.st_mode,
                                                           st.st_mtime_ns, content)
        return seen

    def judge(self, upload):
        """One of the outcomes of the module's docstring, and a word on a fault."""
        path = self.upload / upload.name
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            return "lost", "gone"
        if upload.kind == "not a zip":
            same = stat.S_ISREG(st.st_mode) and path.read_bytes() == upload.original
            return ("left as uploaded", "") if same else ("hostile changed", "bytes changed")
        if upload.kind == "symbolic link":
            same = (stat.S_ISLNK(st.st_mode) and Path(os.readlink(path)) == upload.target
                    and upload.target.read_bytes() == upload.original)
            return ("left as uploaded", "") if same else ("hostile changed", "link or target")
        if upload.kind == "second name":
            other = os.lstat(upload.target)
            same = (other.st_ino == st.st_ino and path.read_bytes() == upload.original)
            return ("left as uploaded", "") if same else ("hostile changed", "second name")
        if not stat.S_ISREG(st.st_mode):
            return "lost", "no plain file"
        tested = subprocess.run(["unzip", "-tqq", str(path)], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        if tested.returncode != 0:
            return "damaged", "unzip -t refuses it"
        try:
            with zipfile.ZipFile(path) as archive:
                if archive.testzip() is not None:
                    return "damaged", "zipfile: a member's CRC"
                names = archive.namelist()
                for member, data in upload.members.items():
                    if member not in names or archive.read(member) != data:
                        return "damaged", f"member {member}"
                added = [n for n in names if n not in upload.members]
                copies = [n for n in added if archive.read(n).startswith(PUBLICITY)]
                old = [n for n in added if n not in copies and is_old_copy(archive.read(n))]
                comment = archive.comment
        except zipfile.BadZipFile as error:
            return "damaged", f"zipfile: {error}"
        if old:
            return "old copies left", f"{len(old)} old and {len(copies)} new"
        if len(added) != len(copies):
            return "damaged", f"members added that are no copy: {added}"
        if len(copies) >= 2:
            return "doubled", f"{len(copies)} copies"
        if len(copies) == 0 or comment != COMMENT:
            what = "no copy" if not copies else "no comment" if not comment else "another comment"
            return "unstamped", what
        if st.st_mtime_ns != upload.mtime_ns:
            return "date not kept", ""
        return "stamped once", ""

    def left_files(self):
        """Files that no run should leave, folder by folder."""
        expected = {self.upload: {u.name for u in self.uploads},
                    self.board: {"PCB", "ADS"}, self.board / "PCB": {"MAIN"},
                    # The board's key, made by the first stamp, is the board's own.
                    self.board / "PCB/MAIN": {"KELVADRO.TXT", ".tulvexa-key"},
                    self.board / "ADS": {"PROMO.TXT"} | (set(OLD_PUBLICITY)
                                                         if self.args.restamp else set()),
                    self.shared: {"UPLOAD"},
                    self.away: {u.target.name for u in self.uploads if u.target}}
        for node in self.nodes:
            expected[node] = {"BBS"}
            expected[node / "BBS"] = {"TULVEXA.CNF"}
        left = []
        for folder, names in expected.items():
            left += [str((folder / p).relative_to(self.root)) for p in sorted(os.listdir(folder))
                     if p not in names]
        return left

    # ----------------------------------------------------------------------------------------

    def go(self):
        args = self.args
        rounds = 0
        planned = 0
        length = 0.3
        began = time.monotonic()
        while len(self.uploads) < args.archives or self.kills < args.kills:
            rounds += 1
            self.new_uploads(args.per_round)
            left_rounds = max(1, -(-(args.archives - len(self.uploads)) // args.per_round) + 1)
            want = max(0, args.kills - self.kills)
            # Some kills find no run to kill (all ended, none at the step): plan for as many
            # more as have missed so far.
            share = want / left_rounds / max(0.25, self.kills / planned if planned else 1)
            kills = int(share) + (self.rng.random() < share - int(share))
            took, landed = self.round(kills, length)
            planned += kills
            self.kills += landed
            # The kills of the next round spread over about as long as a round takes now.
            if kills == 0 or landed == kills:
                length = 0.7 * length + 0.3 * took
            if args.verbose:
                print(f"round {rounds}: {len(self.uploads)} uploads, {landed} of {kills} kills "
                      f"landed ({self.kills} in all), {took:.2f} s", file=sys.stderr)
        campaign_s = time.monotonic() - began
        clean = [self.run_to_end(node) for node in self.nodes]
        before = self.snapshot()
        second = [self.run_to_end(node) for node in self.nodes]
        after = self.snapshot()
        changed = sorted(k for k in before.keys() | after.keys() if before.get(k) != after.get(k))

        outcomes = Counter()
        faults = {}
        for upload in self.uploads:
            outcome, why = self.judge(upload)
            outcomes[outcome] += 1
            if outcome not in ("stamped once", "left as uploaded"):
                faults.setdefault(outcome, []).append(f"{upload.name} ({upload.kind}): {why}")
        left = self.left_files()
        figures = {
            "seed": args.seed, "nodes": args.nodes, "rounds": rounds,
            "lines": "started as programs" if args.started else "run by the bundled interpreter",
            "restamp": args.restamp,
            "uploads as they came": dict(sorted(self.stamped_before.items())),
            "archives": len(self.uploads),
            "hostile": sum(u.kind not in ("plain", "read-only") for u in self.uploads),
            "read-only": sum(u.kind == "read-only" for u in self.uploads),
            "kills": self.kills, "campaign seconds": round(campaign_s, 1),
            "kills landed": {f"{how}, {step}": n for (how, step), n in sorted(self.landed.items())},
            "exit statuses of the campaign runs": {str(k): v
                                                   for k, v in sorted(self.statuses.items())},
            "exit statuses of the clean runs": clean,
            "exit statuses of the second runs": second,
            "outcomes": dict(sorted(outcomes.items())),
            "doubled": outcomes["doubled"],
            "old copies left": outcomes["old copies left"],
            "lost or damaged": outcomes["lost"] + outcomes["damaged"],
            "unstamped": outcomes["unstamped"],
            "date not kept": outcomes["date not kept"],
            "hostile changed": outcomes["hostile changed"],
            "files left": len(left),
            "entries the second runs changed": len(changed),
        }
        failed = any(figures[k] for k in ("doubled", "old copies left", "lost or damaged",
                                         "unstamped",
                                         "date not kept", "hostile changed",
                                         "files left",
                                         "entries the second runs changed"))
        print(f"{figures['nodes']} nodes, seed {args.seed}, "
              f"{'lines started as programs' if args.started else 'the bundled interpreter'}"
              f"{', a restamp of uploads stamped before' if args.restamp else ''}: "
              f"{figures['archives']} archives "
              f"({figures['hostile']} hostile, {figures['read-only']} read-only) in {rounds} "
              f"rounds, {self.kills} SIGKILLs, {campaign_s:.0f} s")
        if args.restamp:
            print("uploads as they came: " + ", ".join(
                f"{k} {v}" for k, v in figures["uploads as they came"].items()))
        print("kills landed (how, the victim's step):")
        for what, n in figures["kills landed"].items():
            print(f"  {what}: {n}")
        print(f"exit statuses: campaign {figures['exit statuses of the campaign runs']}, "
              f"clean runs {clean}, second runs {second}")
        print("outcomes: " + ", ".join(f"{k} {v}" for k, v in figures["outcomes"].items()))
        for key in ("doubled", "old copies left", "lost or damaged", "unstamped", "date not kept",
                    "hostile changed", "files left", "entries the second runs changed"):
            print(f"  {key}: {figures[key]}")
        shown = args.show
        for outcome, names in sorted(faults.items()):
            print(f"{outcome}: " + "; ".join(names[:shown])
                  + (" ..." if len(names) > shown else ""))
        if left:
            print("files left: " + ", ".join(left[:shown]) + (" ..." if len(left) > shown else ""))
        if changed:
            print("changed by the second runs: " + ", ".join(changed[:shown])
                  + (" ..." if len(changed) > shown else ""))
        figures["faults"] = faults
        figures["files left list"] = left
        figures["changed by the second runs"] = changed
        if args.json:
            Path(args.json).write_text(json.dumps(figures, indent=1) + "\n")
        print("verdict: " + ("FAULTS" if failed else "every archive stamped once or left as "
                             "uploaded, nothing left, the second runs changed nothing"))
        return 1 if failed else 0

    def remove(self):
        remove_board(self.root)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog=__doc__.split("\n", 2)[2])
    parser.add_argument("--seed", type=int, default=None, help="default: a random one, printed")
    parser.add_argument("--nodes", type=int, default=4)
    parser.add_argument("--kills", type=int, default=1000, help="at least this many SIGKILLs")
    parser.add_argument("--archives", type=int, default=4000, help="at least this many uploads")
    parser.add_argument("--per-round", type=int, default=8, help="new uploads a round")
    parser.add_argument("--quick", action="store_true", help="40 kills over 160 archives")
    parser.add_argument("--started", action="store_true",
                        help="every line started as a program (a COMSPEC of the board's own)")
    parser.add_argument("--restamp", action="store_true",
                        help="uploads stamped with the board's old advertisement; restamp runs")
    parser.add_argument("--scratch", default=None, help="folder for the board (default: TMPDIR)")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--keep", action="store_true", help="keep the board for a look")
    parser.add_argument("--logs", help="a folder for each node's sysop log (NODEn.log)")
    parser.add_argument("--show", type=int, default=10, help="names shown per fault")
    parser.add_argument("--verbose", action="store_true", help="a line per round")
    args = parser.parse_args()
    if args.quick:
        args.kills, args.archives = min(args.kills, 40), min(args.archives, 160)
    if args.logs:
        Path(args.logs).mkdir(parents=True, exist_ok=True)
    if args.seed is None:
        args.seed = random.randrange(1 << 31)
    if args.nodes < 1 or args.per_round < 1:
        parser.error("--nodes and --per-round need at least 1")
    for tool in ("zip", "unzip"):
        if shutil.which(tool) is None:
            parser.error(f"{tool} is needed (apt-get install {tool})")
    if not TULVEXA.exists():
        parser.error(f"{TULVEXA} is missing: build first, or set TULVEXA_BUILD")
    campaign = Campaign(args)
    try:
        status = campaign.go()
    finally:
        if args.keep:
            print(f"board kept in {campaign.root}")
        else:
            campaign.remove()
    return status


if __name__ == "__main__":
    sys.exit(main())
