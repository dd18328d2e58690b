"""What a kill -9 in the middle of `zip -g` leaves: zip -q -g A COPY -z < COMMENT on an archive of
1,000 members, killed after a random delay within the time that the stamp takes, again and
again; after each kill the archive is tested (unzip -t) and read (Python's zipfile):

  as before   every old member, no new one, no comment
  stamped     the new member and the comment there, unzip -t passes
  torn        unzip -t or zipfile refuses the archive (a board would offer it so)

zip -g writes the new member over the old central directory, then the new directory and end
record, in place: between the two the archive has no directory. A kill leaves what was written
in the page cache; a power cut can leave less.
"""
import argparse
import os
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--kills", type=int, default=200)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--quick", action="store_true", help="100 kills")
    args = parser.parse_args()
    if args.quick:
        args.kills = min(args.kills, 100)
    rng = random.Random(args.seed)
    root = b.SCRATCH / "kill"
    b.remove_tree(root)
    root.mkdir(parents=True)
    pristine = b.make_archive(root / "PRISTINE.ZIP", [100 * b.KB] * 1000, seed=3)
    (root / "COMMENT.TXT").write_bytes(b.COMMENT)
    (root / "K7Q2M9XA.TXT").write_bytes(b.PUBLICITY + bytes(40))
    work = b.WorkCopy(pristine, root / "A.ZIP")
    argv = ["zip", "-q", "-g", str(work.path), "K7Q2M9XA.TXT", "-z"]

    def one(delay_s):
        work.restore()
        with open(root / "COMMENT.TXT", "rb") as comment:
            start = time.perf_counter()
            p = subprocess.Popen(argv, cwd=root, stdin=comment, stdout=subprocess.DEVNULL)
            if delay_s is None:
                p.wait()
            else:
                time.sleep(delay_s)
                p.send_signal(signal.SIGKILL)
                p.wait()
            elapsed = time.perf_counter() - start
        return outcome(work.path, 1000), elapsed

    calls = [one(None) for _ in range(5)]
    if any(result != "stamped" for result, _ in calls):
        raise RuntimeError("zip -g did not stamp the archive")
    whole = sorted(elapsed for _, elapsed in calls)[2]
    counts = {"as before": 0, "stamped": 0, "torn": 0}
    for _ in range(args.kills):
        counts[one(rng.uniform(0, whole))[0]] += 1
    text = (f"zip -g on 1,000 members of 100 KB (seed {args.seed}), killed {args.kills} times after a "
            f"random delay within the {whole * 1000:.1f} ms of a whole call:\n\n"
            + b.md_table(["left", "kills"], [[k, v] for k, v in counts.items()]))
    print(text)
    b.write_markdown("kill", text)
    b.remove_tree(root)
    b.save_results("kill", dict(whole_ms=whole * 1000, kills=args.kills, outcomes=counts))


if __name__ == "__main__":
    main()
