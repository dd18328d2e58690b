"""A board of several nodes over one upload folder, and two ways of acting in the middle of a run.

Drive C is the board's own folder (comment file, publicity file), drive D the shared uploads,
drive E each node's own folder with its working folder E:\\BBS; drive T holds the test's tools.
AWAY is on no drive: the other end of links and the place that files are moved to.

- Stepper: the board's own COMSPEC, a shell script that hands each line of the run to the test
  before it runs it and again after it has run (the test may change files then, or kill the
  run), then runs the line with the bundled interpreter.
- Strace faults: the run under strace, one system call on one file made to fail (EIO), picked by
  its place among that file's calls in a run without the fault on a board made the same way.
"""
import os
import re
import select
import shutil
import stat
import subprocess
import tempfile
import time
import zipfile
from pathlib import Path

from board import BIN, COMMENT, LIBEXEC, PUBLICITY
from scratch_boards import remove_board

COPY_NAME = re.compile(r"^[A-Z0-9]{8}\.TXT$")
# The board's key, which the first stamp makes beside the comment file and every later run reads.
BOARD_KEY = "PCB/MAIN/.tulvexa-key"


def strace_works():
    """strace is there and may trace here (some containers forbid ptrace)."""
    if shutil.which("strace") is None:
        return False
    return subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


CONFIGURATION = b"C:\\PCB\\MAIN\\KELVADRO.TXT\r\nC:\\ADS\\PROMO.TXT\r\n"

STEPPER = """#!/bin/sh
# $1 is /C, $2 the line. The test answers "go" or "skip" before the line, anything after it,
# through a FIFO of this step's own: through one FIFO for every step, a step that opened it while
# the test had not yet closed it after the answer before could read that answer's end as its own
# (an empty answer), go on unanswered, and leave the test waiting for a reader that never came.
reply="$STEP_ANSWERS.$$"
rm -f "$reply"
mkfifo "$reply" || exit 1
trap 'rm -f "$reply"' EXIT
printf 'before %s %s\\n' "$reply" "$2" > "$STEP_EVENTS"
read answer < "$reply"
if [ "$answer" = skip ]; then exit 1; fi
"$STEP_COMMAND" "$@"
status=$?
printf 'after %s %s %s\\n' "$reply" "$status" "$2" > "$STEP_EVENTS"
read answer < "$reply"
exit $status
"""


class Nodes:
    def __init__(self, count=2, reference_archive=False):
        self.root = Path(tempfile.mkdtemp(prefix="tulvexa-nodes-"))
        self.board = self.root / "BOARD"
        self.shared = self.root / "SHARED"
        self.upload = self.shared / "UPLOAD"
        self.away = self.root / "AWAY"
        self.tools = self.root / "TOOLS"
        self.nodes = [self.root / f"NODE{n}" for n in range(1, count + 1)]
        for folder in (self.upload, self.away, self.tools, self.board / "PCB/MAIN",
                       self.board / "ADS", *(node / "BBS" for node in self.nodes)):
            folder.mkdir(parents=True)
        self.comment = self.board / "PCB/MAIN/KELVADRO.TXT"
        self.comment.write_bytes(COMMENT)
        (self.board / "ADS/PROMO.TXT").write_bytes(PUBLICITY)
        configuration = CONFIGURATION
        if reference_archive:
            # An archive stamped with the comment names the reference, as on most boards: a
            # comment file saved with other bytes then no longer matches it.
            reference = self.board / "PCB/MAIN/REF.ZIP"
            with zipfile.ZipFile(reference, "w") as archive:
                archive.writestr("BOARD.TXT", b"the board's reference\r\n")
            with open(self.comment, "rb") as comment:
                subprocess.run([str(LIBEXEC / "pkzip"), "REF.ZIP", "-z"], stdin=comment,
                               cwd=reference.parent, env=self.env(1), check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            configuration = b"C:\\PCB\\MAIN\\REF.ZIP\r\nC:\\ADS\\PROMO.TXT\r\n"
        for node in self.nodes:
            (node / "BBS/TULVEXA.CNF").write_bytes(configuration)
        (self.tools / "STEP.SH").write_text(STEPPER)
        (self.tools / "STEP.SH").chmod(0o755)
        self.originals = {}
        self.board_files = sorted(str(p.relative_to(self.board)) for p in self.board.rglob("*"))
        self.away_files = set()

    def cleanup(self):
        remove_board(self.root)

    def work(self, n):
        return self.nodes[n - 1] / "BBS"

    def env(self, n, **extra):
        env = {k: v for k, v in os.environ.items()
               if k not in ("COMSPEC", "DOS_PINNED_NAMES", "TULVEXA_LOG")}
        env["DOS_DRIVES"] = (f"C={self.board};D={self.shared};E={self.nodes[n - 1]};"
                             f"T={self.tools}")
        env.update(extra)
        return env

    def zip_upload(self, name, members):
        path = self.upload / name
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
            for member, data in members.items():
                archive.writestr(member, data)
        self.originals[name] = (path.read_bytes(), dict(members))
        return path

    def uploads(self, *names):
        for i, name in enumerate(names):
            self.zip_upload(name, {"README.TXT": f"{name} upload\r\n".encode() * 30,
                                   "DATA.BIN": os.urandom(500 + 40 * i)})

    # ------------------------------------------------------------------------------------------
    # Runs

    @staticmethod
    def apart():
        """A run draws its copy's name and padding from a generator seeded with the time of day
        to the hundredth of a second: two runs started within the same hundredth stamp alike,
        and a second copy would replace the first under the same name. Each run of a row
        starts a few hundredths after the one before it ended, as nodes mostly do."""
        time.sleep(0.03)

    def run(self, n, timeout=120):
        """A run of node n to its end: (exit status, output)."""
        self.apart()
        done = subprocess.run([str(BIN), "D:\\UPLOAD"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.work(n),
                              env=self.env(n), timeout=timeout)
        return done.returncode, done.stdout

    def stepped(self, n, act, timeout=120):
        """A run of node n with its lines handed to act(when, line, status, run) first, when
        being "before" or "after"; before a line, act may return "skip" (the line is not run and
        fails). Returns (exit status, output)."""
        events = self.tools / "events"
        answers = self.tools / "answers"  # each step's own FIFO: answers.PID
        events.unlink(missing_ok=True)
        os.mkfifo(events)
        env = self.env(n, COMSPEC="T:\\STEP.SH", STEP_EVENTS=str(events),
                       STEP_ANSWERS=str(answers), STEP_COMMAND=str(LIBEXEC / "command"))
        self.apart()
        # Held open for writing too, so that reading never meets an end while no step writes.
        reader = os.open(events, os.O_RDONLY | os.O_NONBLOCK)
        keep = os.open(events, os.O_WRONLY)
        run = subprocess.Popen([str(BIN), "D:\\UPLOAD"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               cwd=self.work(n), env=env, start_new_session=True)
        pending = b""
        output = b""
        os.set_blocking(run.stdout.fileno(), False)
        try:
            while True:
                ready, _, _ = select.select([reader, run.stdout], [], [], timeout)
                if not ready:
                    raise AssertionError("the run neither stepped nor ended")
                if run.stdout in ready:
                    chunk = os.read(run.stdout.fileno(), 65536)
                    if not chunk:
                        break  # the run's output is at its end: the run has ended
                    output += chunk
                if reader not in ready:
                    continue
                pending += os.read(reader, 65536)
                while b"\n" in pending:
                    event, pending = pending.split(b"\n", 1)
                    when, _, rest = event.decode("latin-1").partition(" ")
                    reply, _, rest = rest.partition(" ")
                    status = None
                    if when == "after":
                        status, _, rest = rest.partition(" ")
                        status = int(status)
                    answer = act(when, rest, status, run) or "go"
                    # A step gone by now (its FIFO removed) gets a plain file, read by none.
                    with open(reply, "w") as to_step:
                        to_step.write(answer + "\n")
            return run.wait(timeout), output
        finally:
            if run.poll() is None:
                run.kill()
            run.wait()
            run.stdout.close()
            os.close(reader)
            os.close(keep)
            events.unlink()
            for left in self.tools.glob("answers.*"):
                left.unlink()

    def traced_env(self, n):
        # LeakSanitizer cannot work under ptrace: a sanitizer build run under strace leaves it out.
        env = self.env(n)
        env["ASAN_OPTIONS"] = ":".join(filter(None, (env.get("ASAN_OPTIONS"), "detect_leaks=0")))
        return env

    def traced(self, n, path, call, when, timeout=120):
        """A run of node n under strace with the `when`-th call `call` on `path` made to fail
        with EIO. Returns (exit status, output)."""
        self.apart()
        argv = ["strace", "-f", "-qq", "-o", "/dev/null", "-P", str(path), "-e", f"trace={call}",
                "-e", f"inject={call}:error=EIO:when={when}", str(BIN), "D:\\UPLOAD"]
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, cwd=self.work(n), env=self.traced_env(n),
                              timeout=timeout)
        return done.returncode, done.stdout

    def trace(self, n, paths, calls, hex_strings=False, timeout=120):
        """A run of node n under strace: the calls on `paths` as strace shows them (with
        hex_strings, every string in hexadecimal)."""
        log = self.tools / "trace"
        argv = ["strace", "-f", "-qq", *(["-xx"] if hex_strings else []), "-o", str(log),
                *sum((["-P", str(p)] for p in paths), []), "-e", "trace=" + ",".join(calls),
                str(BIN), "D:\\UPLOAD"]
        subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, cwd=self.work(n), env=self.traced_env(n),
                       timeout=timeout, check=True)
        lines = log.read_text().splitlines()
        log.unlink()
        return lines

    # ------------------------------------------------------------------------------------------
    # What is there

    def snapshot(self):
        """Every entry under the board's folders but the test's tools: kind, mode, date, bytes."""
        seen = {}
        for top in (self.board, self.shared, self.away, *self.nodes):
            for path in sorted(top.rglob("*")):
                st = os.lstat(path)
                if stat.S_ISDIR(st.st_mode):
                    seen[str(path.relative_to(self.root))] = ("folder", st.st_mode)
                    continue
                content = (path.read_bytes() if stat.S_ISREG(st.st_mode)
                           else os.readlink(path) if stat.S_ISLNK(st.st_mode) else None)
                seen[str(path.relative_to(self.root))] = (st.st_mode, st.st_mtime_ns, content)
        return seen

    def left(self, names):
        """What is in the board's folders beyond `names` (the uploads that should be there),
        the nodes' configurations, the board's files (its key among them, made by the first
        stamp beside the comment file) and what the test put away."""
        found = [f"UPLOAD/{p}" for p in sorted(os.listdir(self.upload)) if p not in names]
        found += [f"SHARED/{p}" for p in sorted(os.listdir(self.shared)) if p != "UPLOAD"]
        for n in range(1, len(self.nodes) + 1):
            found += [f"NODE{n}/BBS/{p}" for p in sorted(os.listdir(self.work(n)))
                      if p != "TULVEXA.CNF"]
            found += [f"NODE{n}/{p}" for p in os.listdir(self.nodes[n - 1]) if p != "BBS"]
        found += [f"BOARD/{p}" for p in sorted(str(q.relative_to(self.board))
                                               for q in self.board.rglob("*"))
                  if p not in self.board_files and p != BOARD_KEY]
        found += [f"AWAY/{p}" for p in sorted(os.listdir(self.away)) if p not in self.away_files]
        return found


def stamp_state(path, original, members):
    """"untouched", "stamped once", or what else the archive is."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return "gone"
    if not stat.S_ISREG(st.st_mode):
        return "no plain file"
    data = path.read_bytes()
    if data == original:
        return "untouched"
    tested = subprocess.run(["unzip", "-tqq", str(path)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    if tested.returncode != 0:
        return "refused by unzip -t"
    try:
        with zipfile.ZipFile(path) as archive:
            if archive.testzip() is not None:
                return "a member's CRC is wrong"
            names = archive.namelist()
            for member, content in members.items():
                if member not in names or archive.read(member) != content:
                    return f"member {member} lost or changed"
            added = [n for n in names if n not in members]
            copies = [n for n in added if COPY_NAME.match(n)
                      and archive.read(n).startswith(PUBLICITY)
                      and not archive.read(n)[len(PUBLICITY):].strip(b"\0")]
            comment = archive.comment
    except zipfile.BadZipFile as error:
        return f"refused by zipfile: {error}"
    if len(added) != len(copies):
        return f"members added that are no copy: {added}"
    if len(copies) != 1:
        said = "set" if comment == COMMENT else repr(comment[:20])
        return f"{len(copies)} publicity copies, comment {said}"
    if comment != COMMENT:
        return f"one copy, comment {comment[:20]!r}"
    return "stamped once"
