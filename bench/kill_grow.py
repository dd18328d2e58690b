"""What a kill -9 in the middle of `zip -g` leaves, and of pkzip's add: zip -q -g A COPY -z <
COMMENT and pkzip -k A COPY on an archive of 1,000 members, killed after a random delay within
the time that the call takes, again and again; after each kill the archive is tested (unzip -t)
and read (Python's zipfile):

  as before   every old member, no new one, no comment
  stamped     the new member and the comment there, unzip -t passes
  torn        unzip -t or zipfile refuses the archive (a board would offer it so); for pkzip,
              the next pkzip call on the archive (a comment) is run and the archive looked at
              again: "put back" when it is sound and the undo journal is gone

zip -g writes the new member over the old central directory, then the new directory and end
record, in place: between the two the archive has no directory. A kill leaves what was written
in the page cache; a power cut can leave less, and that is what syncs are for: a kill does not
test them.
"""
import argparse
import random
import signal
import subprocess
import sys
import time
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "lib"))
import benchlib as b  # noqa: E402


def outcome(path, members):
    if subprocess.run(["unzip", "-tqq", str(path)], capture_output=True).returncode != 0:
        return "torn"
    try:
        with zipfile.ZipFile(path) as z:
            count = len(z.namelist())
    except zipfile.BadZipFile:
        return "torn"
    return "stamped" if count == members + 1 else "as before" if count == members else "torn"


def trials(name, argv, kw, work, recover, kills, rng, members):
    """Kills argv `kills` times; returns (median time of a whole call, {outcome: kills})."""
    journal = work.path.parent / f".{work.path.name}.pkzip-undo"

    def one(delay_s):
        journal.unlink(missing_ok=True)
        work.restore()
        with open(kw["comment"], "rb") as comment:
            start = time.perf_counter()
            p = subprocess.Popen(argv, cwd=kw["cwd"], env=kw["env"], stdin=comment,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if delay_s is not None:
                time.sleep(delay_s)
                p.send_signal(signal.SIGKILL)
            p.wait()
            elapsed = time.perf_counter() - start
        left = outcome(work.path, members)
        if left == "torn" and recover:
            recover()
            if outcome(work.path, members) != "torn" and not journal.exists():
                left = "torn, put back by the next pkzip call"
        return left, elapsed

    calls = [one(None) for _ in range(5)]
    if any(result != "stamped" for result, _ in calls):
        raise RuntimeError(f"{name} did not stamp the archive")
    whole = sorted(elapsed for _, elapsed in calls)[2]
    counts = {"as before": 0, "stamped": 0, "torn": 0}
    if recover:
        counts["torn, put back by the next pkzip call"] = 0
    for _ in range(kills):
        counts[one(rng.uniform(0, whole))[0]] += 1
    journal.unlink(missing_ok=True)
    return whole, counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--kills", type=int, default=200)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--quick", action="store_true", help="100 kills")
    args = parser.parse_args()
    if args.quick:
        args.kills = min(args.kills, 100)
    rng = random.Random(args.seed)
    board = b.Board(b.SCRATCH / "kill")
    pristine = b.make_archive(board.folder("PRISTINE") / "A.ZIP", [100 * b.KB] * 1000, seed=3)
    copy = "K7Q2M9XA.TXT"
    (board.work / copy).write_bytes(b.PUBLICITY + bytes(40))
    work = b.WorkCopy(pristine, board.folder("K") / "A.ZIP")
    kw = dict(cwd=board.work, env=board.env(), comment=board.comment)

    def pkzip_next_call():
        # any update replays a journal left beside the archive before it does its own work
        with open(board.comment, "rb") as comment:
            subprocess.run([b.PKZIP, "-k", "D:\\K\\A.ZIP", "-z"], cwd=board.work, env=kw["env"],
                           stdin=comment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with zipfile.ZipFile(work.path) as z:
            if len(z.namelist()) not in (1000, 1001):
                raise RuntimeError("the next pkzip call left another set of members")

    rows = []
    for name, argv, recover in (("zip -g", ["zip", "-q", "-g", str(work.path), copy, "-z"], None),
                                ("pkzip's add", [b.PKZIP, "-k", "D:\\K\\A.ZIP", copy], pkzip_next_call)):
        whole, counts = trials(name, argv, kw, work, recover, args.kills, rng, 1000)
        rows += [[name, f"{whole * 1000:.1f} ms", k, v] for k, v in counts.items()]
    text = (f"1,000 members of 100 KB (seed {args.seed}), each program killed {args.kills} times after "
            f"a random delay within the time of its whole call:\n\n"
            + b.md_table(["program", "whole call", "left", "kills"], rows))
    print(text)
    b.write_markdown("kill", text)
    b.save_results("kill", dict(kills=args.kills, rows=rows))
    b.remove_tree(board.root)


if __name__ == "__main__":
    main()
