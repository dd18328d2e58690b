"""Whole runs: tulvexa over a folder of uploads against its peers, taking turns: every round runs
each once, in an order shuffled afresh (seeded, the seed printed), each on its own copy of the
same uploads, put back and synced before each timed run; the harness then waits until the folder
has not changed for a moment (lib/benchlib.py, wait_until_settled), as a board's upload folder is
between uploads.

  peers       the careful shell loop of Info-ZIP zip (lib/careful_loop.sh) with zip -g, with
              zip -g and a sync of each stamped archive, and rewriting; the Python batch
              (lib/zipfile_batch.py: one process, zipfile appending in place, with and without an
              fsync of each archive): the strongest peer, not crash-safe
  stamp runs  200 small uploads (1 KB to 50 KB), warm; the same with 2,000 files in tulvexa's
              working folder; 5 uploads of 200 MB (1,000 members each), warm; 4 of them cold:
              every upload's pages dropped before each timed run (fsync, then posix_fadvise
              DONTNEED: lib/benchlib.py, drop_pages), as a nightly run finds the day's uploads
  calls       system calls, syncs and stats per stamped upload and per skipped upload, from one
              run under strace -f -c (not timed)
  skip runs   100, 1,000 and 10,000 uploads (--quick: 100, 1,000, 3,000), each contender over
              uploads that it stamped itself (the Python batch over tulvexa's: they end alike); a
              run must skip every one, or the bench stops
  memory      tulvexa's peak resident memory in a skip run (no command runs, so the figure is its
              own) and in a stamp run (its largest process, children included)

--no-stamp-runs runs the skip runs only; --skip-against BUILD has another build of tulvexa (a
build folder, as build-bench) take its turn in every round of the skip runs too, over the same
uploads, with its system calls per upload: a before and after measured in the same minutes.

Warm: before each timed run the uploads are put back, synced and read whole. tulvexa runs as a
board runs it: in its working folder, the folder typed at its prompt, its output redirected to a
log; its commands sync what they change. "tulvexa, no syncs" is the same build with fsync and
fdatasync made empty.
"""
import argparse
import random
import re
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "lib"))
import benchlib as b  # noqa: E402

LOOP = Path(__file__).resolve().parent / "lib/careful_loop.sh"
PYTHON_BATCH = Path(__file__).resolve().parent / "lib/zipfile_batch.py"
CROWD = 2000  # files in the crowded board's working folder
NO_SYNC_TULVEXA = b.NO_SYNC_BUILD / "bin/tulvexa"
REFERENCE_COPY = "R3FQ8ZKD.TXT"


class Setup:
    def __init__(self, root):
        self.board = b.Board(root)
        self.loop_work = self.board.root / "loop-work"
        self.loop_work.mkdir()
        self.loop_log = self.board.root / "loop.log"
        # The loop's reference: an archive that zip itself stamped with the board's comment.
        self.reference = self.board.root / "REFERENCE.ZIP"
        b.make_archive(self.reference, [100], seed=99)
        (self.loop_work / REFERENCE_COPY).write_bytes(b.PUBLICITY)
        with open(self.board.comment, "rb") as comment:
            subprocess.run(["zip", "-q", "-g", str(self.reference), REFERENCE_COPY, "-z"],
                           cwd=self.loop_work, stdin=comment, check=True)
        (self.loop_work / REFERENCE_COPY).unlink()

        # A second board whose working folder holds 2,000 files besides the run's own, as a
        # board's folder does over the years (nine in ten plain 8.3 names, one in ten long).
        self.crowded = b.Board(self.board.root / "crowded")
        for i in range(CROWD):
            name = f"Board file {i:05d}.txt" if i % 10 == 9 else f"F{i:07d}.DAT"
            (self.crowded.work / name).write_bytes(b"x" * (i % 100))
        self.python_log = self.board.root / "python.log"

    def tulvexa(self, name, program=b.TULVEXA, board=None):
        board = board or self.board
        m = board.run_tulvexa(name, program=program)
        if m.status != 0:
            raise RuntimeError(f"tulvexa ended with {m.status}:\n{board.log_text()[-2000:]}")
        return m

    def python(self, mode, folder):
        """The Python batch over a folder; its reference is the board's comment file, as tulvexa's
        is (zipfile stores the comment byte for byte, so a stamped archive ends with it)."""
        board = self.board
        m = b.spawn(["python3", "-S", PYTHON_BATCH, mode, folder, board.publicity, board.comment,
                     board.comment], cwd=self.loop_work, stdout=self.python_log)
        if m.status != 0:
            raise RuntimeError(f"the Python batch ({mode}) failed:\n{self.python_log.read_text()[-2000:]}")
        return m

    def python_counted(self):
        log = self.python_log.read_text(errors="replace")
        return len(re.findall(r"^\* Stamp .*\.\.\. Ok!$", log, re.M)), log.count("* Skip ")

    def tulvexa_peak(self, name):
        """tulvexa's run over D:\\name through the peak launcher (not timed): (peak, floor) KiB."""
        board = self.board
        board.reply.write_bytes(b"D:\\" + name.encode() + b"\r\n")
        return b.peak_kib([b.TULVEXA], cwd=board.work, env=board.env(), stdin=board.reply,
                          stdout=board.log)

    def tulvexa_counted(self, board=None):
        return (board or self.board).counted()

    def loop(self, mode, folder):
        board = self.board
        m = b.spawn(["bash", LOOP, mode, folder, board.publicity, board.comment, self.reference],
                    cwd=self.loop_work, stdout=self.loop_log)
        if m.status != 0:
            raise RuntimeError(f"the careful loop ({mode}) failed:\n{self.loop_log.read_text()[-2000:]}")
        return m

    def loop_counted(self):
        log = self.loop_log.read_text(errors="replace")
        return len(re.findall(r"^\* Stamp .*\.\.\. Ok!$", log, re.M)), log.count("* Skip ")

    def loop_left_nothing(self):
        left = list(self.loop_work.iterdir())
        if left:
            raise RuntimeError(f"the careful loop left {len(left)} files behind, first {left[0].name}")


def expect(what, got, wanted):
    if got != wanted:
        raise RuntimeError(f"{what}: {got}, expected {wanted}")


# The contenders of the stamp runs, in the order of the tables: (name, kind, what).
TULVEXA_KINDS = {"tulvexa": b.TULVEXA, "tulvexa, no syncs": NO_SYNC_TULVEXA,
                 f"tulvexa, {CROWD:,} files in its folder": b.TULVEXA}
LOOP_MODES = {"loop, zip -g": "grow", "loop, zip -g + sync": "grow-sync", "loop, zip": "rewrite"}
PYTHON_MODES = {"Python batch + fsync": "fsync", "Python batch": "plain"}
ALL_CONTENDERS = list(TULVEXA_KINDS) + list(LOOP_MODES) + list(PYTHON_MODES)


def stamp_set(setup, rng, label, sizes, seed, rounds, names, cold=False, calls=False):
    """Stamp runs of one set of uploads by the contenders `names`; returns a result dict."""
    board = setup.board
    pristine = board.root / "pristine" / label.split()[0]
    pristine.mkdir(parents=True)
    paths = b.make_uploads(pristine, sizes, seed)
    n = len(paths)
    total = sum(p.stat().st_size for p in paths)

    def folder_of(on_board, name):
        folder = on_board.folder(name)
        copies = [b.WorkCopy(p, folder / p.name) for p in paths]

        def prepare():
            for c in copies:
                c.restore()
            b.sync_all()
            if cold:
                for c in copies:
                    b.drop_pages(c.path)
            b.wait_until_settled(folder)
        return folder, prepare

    def all_sound(folder):
        for p in sorted(folder.iterdir()):
            if subprocess.run(["unzip", "-tqq", str(p)], capture_output=True).returncode != 0:
                raise RuntimeError(f"{label}: unzip -t refuses {p}")

    def unchanged_by(second_run, folder, what):
        before = sorted((p.name, p.stat().st_size, p.stat().st_mtime_ns) for p in folder.iterdir())
        second_run()
        after = sorted((p.name, p.stat().st_size, p.stat().st_mtime_ns) for p in folder.iterdir())
        expect(f"{label}: the {what}'s second run changed archives", after == before, True)

    contenders, folders = [], {}
    for index, name in enumerate(names):
        dos = f"C{index}"
        if name in TULVEXA_KINDS:
            program = TULVEXA_KINDS[name]
            on_board = setup.crowded if "files in its folder" in name else board
            folder, prepare = folder_of(on_board, dos)

            def job(dos=dos, program=program, on_board=on_board):
                return setup.tulvexa(dos, program, on_board)

            def check(dos=dos, folder=folder, job=job, name=name, on_board=on_board):
                expect(f"{label}: archives stamped by {name}", setup.tulvexa_counted(on_board)[0], n)
                all_sound(folder)
                unchanged_by(job, folder, name)
                expect(f"{label}: archives skipped by {name}'s second run",
                       setup.tulvexa_counted(on_board), (0, n))
        elif name in LOOP_MODES:
            mode = LOOP_MODES[name]
            folder, prepare = folder_of(board, dos)

            def job(mode=mode, folder=folder):
                return setup.loop(mode, folder)

            def check(job=job, folder=folder, name=name):
                expect(f"{label}: archives stamped by the {name}", setup.loop_counted(), (n, 0))
                setup.loop_left_nothing()
                all_sound(folder)
                unchanged_by(job, folder, name)
                expect(f"{label}: the {name}'s second run (stamped, skipped)", setup.loop_counted(), (0, n))
        else:
            mode = PYTHON_MODES[name]
            folder, prepare = folder_of(board, dos)

            def job(mode=mode, folder=folder):
                return setup.python(mode, folder)

            def check(job=job, folder=folder, name=name):
                expect(f"{label}: archives stamped by the {name}", setup.python_counted(), (n, 0))
                all_sound(folder)
                unchanged_by(job, folder, name)
                expect(f"{label}: the {name}'s second run (stamped, skipped)", setup.python_counted(), (0, n))
        folders[name] = (folder, prepare)
        contenders.append(b.Contender(name, prepare, job, check))
    kept = b.interleaved(contenders, rounds, rng, label=label)
    per = {k: b.times_ms(kept[k], per=n) for k in names}
    over = {k: b.ratios(kept["tulvexa"], kept[k]) for k in names if k != "tulvexa"}
    result = dict(label=label, uploads=n, total_bytes=total, rounds=rounds, cold=cold,
                  per_upload_ms={k: per[k].as_dict() for k in names},
                  tulvexa_over={k: v.as_dict() for k, v in over.items()})
    crowded = f"tulvexa, {CROWD:,} files in its folder"
    if crowded in names:
        result["crowded_over_tulvexa"] = b.ratios(kept[crowded], kept["tulvexa"]).as_dict()
    if not cold:
        # tulvexa's peak in one more run (not timed), through the peak launcher
        folders["tulvexa"][1]()
        result["tulvexa_peak_kib"], result["peak_floor_kib"] = setup.tulvexa_peak("C0")
        expect(f"{label}: archives stamped under the peak launcher", setup.tulvexa_counted()[0], n)
    if calls:
        result["calls"] = {}
        for name in ("tulvexa", "Python batch + fsync", "loop, zip -g + sync"):
            folder, prepare = folders[name]
            prepare()
            if name == "tulvexa":
                board.reply.write_bytes(b"D:\\C0\r\n")
                counts = b.strace_counts([b.TULVEXA], cwd=board.work, env=board.env(),
                                         stdin=board.reply, stdout=board.log)
                expect(f"{label}: archives stamped under strace", setup.tulvexa_counted()[0], n)
            elif name.startswith("Python"):
                counts = b.strace_counts(["python3", "-S", PYTHON_BATCH, "fsync", folder, board.publicity,
                                          board.comment, board.comment], cwd=setup.loop_work,
                                         stdout=setup.python_log)
                expect(f"{label}: archives stamped by the Python batch under strace",
                       setup.python_counted(), (n, 0))
            else:
                counts = b.strace_counts(["bash", LOOP, "grow-sync", folder, board.publicity, board.comment,
                                          setup.reference], cwd=setup.loop_work, stdout=setup.loop_log)
                expect(f"{label}: archives stamped by the loop under strace", setup.loop_counted(), (n, 0))
            result["calls"][name] = per_upload_calls(counts, n)
            if name == "tulvexa":
                # The same run given one archive of the folder: the syncs of a run that stamps
                # one, so that those of a stamp and those of the run itself can be told apart.
                first = sorted(p.name for p in Path(folder).iterdir()
                               if re.fullmatch(r"[A-Z0-9]{1,8}\.ZIP", p.name))[0]
                prepare()
                one = b.strace_counts([b.TULVEXA, f"D:\\C0\\{first}"], cwd=board.work,
                                      env=board.env(), stdout=board.log)
                expect(f"{label}: one archive stamped under strace", setup.tulvexa_counted()[0], 1)
                syncs_n = result["calls"][name]["syncs"] * n
                syncs_1 = sum(one.get(k, 0) for k in SYNC_CALLS)
                per_stamp = (syncs_n - syncs_1) / (n - 1)
                result["calls"][name]["syncs_per_stamp"] = per_stamp
                result["calls"][name]["syncs_per_run"] = syncs_1 - per_stamp
    for name in names:
        b.remove_tree(folders[name][0])
    b.remove_tree(pristine)
    return result


SYNC_CALLS = ("fsync", "fdatasync", "sync_file_range", "syncfs", "sync")
STAT_CALLS = ("newfstatat", "statx", "fstat", "stat", "lstat", "access", "faccessat", "faccessat2",
              "readlink", "readlinkat")


def per_upload_calls(counts, n):
    """System calls, syncs, looks at names (stats, access, readlink) and folder reads per upload."""
    calls = {k: v for k, v in counts.items() if k != "status"}
    return dict(calls=sum(calls.values()) / n,
                syncs=sum(calls.get(k, 0) for k in SYNC_CALLS) / n,
                stats=sum(calls.get(k, 0) for k in STAT_CALLS) / n,
                folder_reads=calls.get("getdents64", 0) / 2 / n,  # two calls read a small folder
                processes=(calls.get("clone", 0) + calls.get("clone3", 0) + calls.get("vfork", 0)) / n,
                top={k: v / n for k, v in sorted(calls.items(), key=lambda kv: -kv[1])[:6]})


def skip_runs(setup, rng, counts, rounds, against=None):
    """against: another build's tulvexa, which takes its turn in every round over tulvexa's uploads."""
    board = setup.board
    top = max(counts)
    sizes = b.log_uniform_sizes(top, 1 * b.KB, 50 * b.KB, seed=9)
    b.note(f"... making {top:,} uploads, stamped by each contender's own run (not timed)")
    t_top, l_top = board.folder(f"T{top}"), board.folder(f"L{top}")
    paths = b.make_uploads(t_top, sizes, seed=9)
    for p in paths:
        b.copy_file(p, l_top / p.name)
    b.wait_until_settled(t_top)
    setup.tulvexa(f"T{top}")
    expect(f"archives stamped by tulvexa over {top:,}", setup.tulvexa_counted()[0], top)
    setup.loop("grow", l_top)
    expect(f"archives stamped by the loop over {top:,}", setup.loop_counted(), (top, 0))
    names = sorted(p.name for p in paths)
    for n in counts:
        if n == top:
            continue
        for prefix, source in (("T", t_top), ("L", l_top)):
            folder = board.folder(f"{prefix}{n}")
            for name in names[:n]:
                b.copy_file(source / name, folder / name)
    b.sync_all()

    rows, results = [], []
    for n in counts:
        t_folder, l_folder = board.d / f"T{n}", board.d / f"L{n}"

        def prepare(folder):
            return lambda: (b.sync_all(), b.wait_until_settled(folder))

        def tulvexa(n=n):
            m = setup.tulvexa(f"T{n}")
            expect(f"tulvexa's skip run over {n:,} (stamped, skipped)", setup.tulvexa_counted(), (0, n))
            return m

        def loop(n=n, folder=l_folder):
            m = setup.loop("grow", folder)
            expect(f"the loop's skip run over {n:,} (stamped, skipped)", setup.loop_counted(), (0, n))
            return m
        def python(n=n, folder=t_folder):
            # Over tulvexa's uploads: they end as the Python batch's stamps do, and it skips them.
            m = setup.python("plain", folder)
            expect(f"the Python batch's skip run over {n:,} (stamped, skipped)", setup.python_counted(), (0, n))
            return m
        def other(n=n):
            m = setup.tulvexa(f"T{n}", program=against)
            expect(f"{against}'s skip run over {n:,} (stamped, skipped)", setup.tulvexa_counted(), (0, n))
            return m
        contenders = [b.Contender("tulvexa", prepare(t_folder), tulvexa),
                      b.Contender("loop", prepare(l_folder), loop),
                      b.Contender("Python batch", prepare(t_folder), python)]
        if against:
            contenders.append(b.Contender("other build", prepare(t_folder), other))
        kept = b.interleaved(contenders, rounds, rng, label=f"skip {n:,}")
        t, lp = b.times_ms(kept["tulvexa"]), b.times_ms(kept["loop"])
        py = b.times_ms(kept["Python batch"])
        faster = b.ratios(kept["loop"], kept["tulvexa"])
        over_python = b.ratios(kept["tulvexa"], kept["Python batch"])
        b.wait_until_settled(t_folder)
        peak, floor = setup.tulvexa_peak(f"T{n}")
        expect(f"tulvexa's skip run over {n:,} under the peak launcher", setup.tulvexa_counted(), (0, n))
        calls = None
        if n == top:
            board.reply.write_bytes(b"D:\\" + f"T{n}".encode() + b"\r\n")
            b.wait_until_settled(t_folder)
            counts = b.strace_counts([b.TULVEXA], cwd=board.work, env=board.env(), stdin=board.reply,
                                     stdout=board.log)
            expect(f"tulvexa's skip run over {n:,} under strace", setup.tulvexa_counted(), (0, n))
            calls = per_upload_calls(counts, n)
        compared = None
        if against:
            compared = dict(build=str(against), ms=b.times_ms(kept["other build"]).as_dict(),
                            over_python=b.ratios(kept["other build"], kept["Python batch"]).as_dict(),
                            tulvexa_over_it=b.ratios(kept["tulvexa"], kept["other build"]).as_dict())
            if n == top:
                board.reply.write_bytes(b"D:\\" + f"T{n}".encode() + b"\r\n")
                b.wait_until_settled(t_folder)
                counts = b.strace_counts([against], cwd=board.work, env=board.env(),
                                         stdin=board.reply, stdout=board.log)
                expect(f"{against}'s skip run over {n:,} under strace", setup.tulvexa_counted(), (0, n))
                compared["calls"] = per_upload_calls(counts, n)
        rows.append([f"{n:,}", str(rounds), t.text(b.fmt_ms), f"{t.median * 1000 / n:.0f} us",
                     py.text(b.fmt_ms), f"{py.median * 1000 / n:.0f} us", b.ratio_text(over_python),
                     lp.text(b.fmt_ms), f"{lp.median * 1000 / n:.0f} us", b.ratio_text(faster),
                     f"{peak:,} KiB"])
        results.append(dict(uploads=n, rounds=rounds, tulvexa_ms=t.as_dict(), loop_ms=lp.as_dict(),
                            python_ms=py.as_dict(), tulvexa_over_python=over_python.as_dict(),
                            loop_over_tulvexa=faster.as_dict(), tulvexa_peak_kib=peak,
                            peak_floor_kib=floor, calls=calls, against=compared))
    return rows, results


def against_table(skip_results):
    """Markdown lines for the build that took turns with tulvexa in the skip runs; none without."""
    rows = []
    for r in skip_results:
        c = r.get("against")
        if not c:
            continue
        calls = c.get("calls")
        rows.append([f"{r['uploads']:,}", str(r["rounds"]), b.Spread(r["tulvexa_ms"]["values"]).text(b.fmt_ms),
                     b.Spread(c["ms"]["values"]).text(b.fmt_ms),
                     b.ratio_text(b.Spread(r["tulvexa_over_python"]["values"])),
                     b.ratio_text(b.Spread(c["over_python"]["values"])),
                     b.ratio_text(b.Spread(c["tulvexa_over_it"]["values"])),
                     f"{r['calls']['calls']:.1f}" if r["calls"] else "-",
                     f"{calls['calls']:.1f}" if calls else "-"])
    if not rows:
        return []
    build = skip_results[-1]["against"]["build"]
    return [f"\nSkip runs, tulvexa and the build {build} taking turns in the same rounds: median "
            "(min-max), ratios per round; system calls per skipped upload (strace -f -c, largest set):\n",
            b.md_table(["uploads", "rounds", "tulvexa", "other build", "tulvexa / Python batch",
                        "other build / Python batch", "tulvexa / other build", "calls", "other build's calls"],
                       rows)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds, fewer and smaller sets")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--skip-counts", help="numbers of uploads of the skip runs, as 100,1000,10000")
    parser.add_argument("--no-stamp-runs", action="store_true", help="the skip runs only")
    parser.add_argument("--skip-against", metavar="BUILD",
                        help="another build folder whose tulvexa takes turns in the skip runs")
    parser.add_argument("--smoke", action="store_true",
                        help="tiny sets and one round each: a check that the bench runs, no figures")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1, 10**6)
    rng = random.Random(seed)
    against = Path(args.skip_against).resolve() / "bin/tulvexa" if args.skip_against else None
    for program in [b.TULVEXA] + ([] if args.no_stamp_runs else [NO_SYNC_TULVEXA]) + ([against] if against else []):
        if not program.exists():
            sys.exit(f"{program} is missing: bench/run builds it")
    quick = args.quick
    big_count = 3 if quick else 5
    counts = [100, 1000, 3000] if quick else [100, 1000, 10_000]
    if args.skip_counts:
        counts = sorted(int(c) for c in args.skip_counts.split(","))
        if len(counts) < 3:
            sys.exit("--skip-counts: three counts at least")

    setup = Setup(b.SCRATCH / "runs")
    b.note("# Whole runs, the contenders taking turns\n")
    b.note(f"machine: {b.machine()}")
    b.note(f"seed: {seed} (bench/run --seed {seed} shuffles the rounds the same way)")
    b.note("warm cache: uploads put back, synced and read whole before each timed run\n")

    small_sizes = b.log_uniform_sizes(200, 1 * b.KB, 50 * b.KB, seed=7)
    crowded = f"tulvexa, {CROWD:,} files in its folder"
    sets = [("200 small uploads (1-50 KB)", small_sizes, 7, 3 if quick else 7,
             ["tulvexa", "tulvexa, no syncs", crowded] + list(LOOP_MODES) + list(PYTHON_MODES), False),
            (f"{big_count} uploads of 200 MB", [200 * b.MB] * big_count, 8, 3 if quick else 5,
             ["tulvexa", "tulvexa, no syncs"] + list(LOOP_MODES) + list(PYTHON_MODES), False),
            (f"{big_count - 1} uploads of 200 MB, cold", [200 * b.MB] * (big_count - 1), 8,
             3 if quick else 5, ["tulvexa", "loop, zip -g", "loop, zip -g + sync", "Python batch + fsync"],
             True)]
    if args.smoke:
        sets = [(label.replace("200 small", "20 small").replace("200 MB", "2 MB"),
                 sizes[:20] if label.startswith("200 small") else [2 * b.MB] * len(sizes), seed_, 1, names, cold)
                for label, sizes, seed_, rounds, names, cold in sets]
        counts = [10, 20, 30]
    results = []
    for label, sizes, seed_, rounds, names, cold in ([] if args.no_stamp_runs else sets):
        b.note(f"... {label}: making the uploads")
        results.append(stamp_set(setup, rng, label, sizes, seed_, rounds, names, cold=cold,
                                 calls=" small uploads" in label))
    skip_rows, skip_results = skip_runs(setup, rng, counts, 1 if args.smoke else 3 if quick else 5,
                                        against=against)

    def cell(result, name, key, fmt):
        spread = result[key].get(name)
        return fmt(b.Spread(spread["values"])) if spread else "-"
    shown = [n for n in ALL_CONTENDERS if any(n in r["per_upload_ms"] for r in results)]
    peers = [n for n in shown if n not in TULVEXA_KINDS]
    time_rows = [[r["label"], b.fmt_bytes(r["total_bytes"]), str(r["rounds"])]
                 + [cell(r, n, "per_upload_ms", lambda s: s.text(b.fmt_ms)) for n in shown]
                 for r in results]
    ratio_rows = [[r["label"]] + [cell(r, n, "tulvexa_over", b.ratio_text) for n in peers]
                  + [b.ratio_text(b.Spread(r["tulvexa_over"]["tulvexa, no syncs"]["values"]))
                     if "tulvexa, no syncs" in r["tulvexa_over"] else "-",
                     b.ratio_text(b.Spread(r["crowded_over_tulvexa"]["values"]))
                     if "crowded_over_tulvexa" in r else "-"]
                  for r in results]
    md = [f"Seed {seed}; {b.machine()}.\n",
          "Stamp runs: time per stamped upload (run time / uploads), median of the rounds (min-max); "
          "cold: every upload's pages dropped before each run:\n",
          b.md_table(["uploads", "size", "rounds"] + shown, time_rows),
          "\ntulvexa (as shipped) over each peer, round by round: median (min-max) of the per-round "
          "ratios; below 1 means tulvexa is faster:\n",
          b.md_table(["uploads"] + [f"tulvexa / {n}" for n in peers]
                     + ["tulvexa / tulvexa, no syncs", f"{CROWD:,} files in its folder / tulvexa"],
                     ratio_rows)]
    call_rows = []
    for r in results:
        for name, c in r.get("calls", {}).items():
            call_rows.append([f"{name}, stamping {r['label']}", f"{c['calls']:.1f}", f"{c['syncs']:.2f}",
                              f"{c['stats']:.1f}", f"{c['folder_reads']:.2f}", f"{c['processes']:.2f}",
                              ", ".join(f"{k} {v:.1f}" for k, v in c["top"].items())])
    for r in skip_results:
        if r["calls"]:
            c = r["calls"]
            call_rows.append([f"tulvexa, skipping {r['uploads']:,} uploads", f"{c['calls']:.1f}",
                              f"{c['syncs']:.2f}", f"{c['stats']:.1f}", f"{c['folder_reads']:.2f}",
                              f"{c['processes']:.2f}", ", ".join(f"{k} {v:.1f}" for k, v in c["top"].items())])
    if call_rows:
        md += ["\nSystem calls per upload, one run under strace -f -c (not timed; the run's fixed "
               "calls spread over its uploads); looks = stat, access and readlink calls; folder "
               "reads = getdents64 calls / 2:\n",
               b.md_table(["run", "calls", "syncs", "looks", "folder reads", "processes started",
                           "most made"], call_rows)]
    md += ["\nSkip runs (every upload stamped by the contender's own run before; the Python batch "
           "over tulvexa's): median (min-max); tulvexa over the Python batch and the loop over "
           "tulvexa, round by round; tulvexa's peak resident memory:\n",
           b.md_table(["uploads", "rounds", "tulvexa", "per upload", "Python batch", "per upload",
                       "tulvexa / Python batch", "loop", "per upload", "loop / tulvexa", "tulvexa peak"],
                      skip_rows)]
    md += against_table(skip_results)

    by = {r["label"]: r for r in results}
    small = next((r for r in results if " small uploads" in r["label"]), None)
    cold = next((r for r in results if r["cold"]), None)
    first, mid, last = skip_results[0], skip_results[1], skip_results[-1]
    marginal_low = (mid["tulvexa_ms"]["median"] - first["tulvexa_ms"]["median"]) / (mid["uploads"] - first["uploads"])
    marginal_high = (last["tulvexa_ms"]["median"] - mid["tulvexa_ms"]["median"]) / (last["uploads"] - mid["uploads"])
    slope = (last["tulvexa_peak_kib"] - first["tulvexa_peak_kib"]) * 1024 / (last["uploads"] - first["uploads"])
    peak_note = ", ".join(f"{r['tulvexa_peak_kib']:,} KiB at {r['uploads']:,}" for r in skip_results)

    def ratio_goal(text, spread, limit, at_most=True):
        ok = spread["median"] <= limit if at_most else spread["median"] >= limit
        every = spread["max"] <= limit if at_most else spread["min"] >= limit
        return [text, b.ratio_text(b.Spread(spread["values"])),
                b.verdict(ok) + ("" if every == ok else " (not in every round)")]
    goals = []
    if small:
        goals += [
            ratio_goal("a whole run per stamped small upload at most 1.0x the Python batch with fsync",
                       small["tulvexa_over"]["Python batch + fsync"], 1.0),
            ratio_goal("... at most 0.25x the loop with zip -g and a sync of each archive",
                       small["tulvexa_over"]["loop, zip -g + sync"], 0.25),
            ratio_goal(f"{CROWD:,} files in the working folder: at most 1.1x the run without them",
                       small["crowded_over_tulvexa"], 1.1)]
        c = small["calls"]["tulvexa"]
        goals.append(["2 syncs per stamp",
                      f"{c['syncs_per_stamp']:.2f} per stamp and {c['syncs_per_run']:.0f} per run "
                      f"(strace: {c['syncs']:.3f} per stamped upload over {small['uploads']}, "
                      f"against a run given one of them)",
                      b.verdict(c["syncs_per_stamp"] <= 2.0)])
    if cold:
        goals.append(ratio_goal(f"cold uploads of 200 MB at most 1.0x the loop with zip -g",
                                cold["tulvexa_over"]["loop, zip -g"], 1.0))
    goals += [
        ratio_goal(f"skip runs at most 1.5x the Python batch ({last['uploads']:,} uploads)",
                   last["tulvexa_over_python"], 1.5),
        [f"skip runs linear: the cost of an upload from {mid['uploads']:,} to {last['uploads']:,} "
         f"within 1.5x of that from {first['uploads']:,} to {mid['uploads']:,}",
         f"{marginal_high * 1000:.0f} against {marginal_low * 1000:.0f} us per upload",
         b.verdict(marginal_high <= 1.5 * marginal_low)],
        ["a run's peak memory grows by at most 2 KB per upload (skip runs)",
         f"{slope:,.0f} bytes per upload ({peak_note})", b.verdict(slope <= 2000)]]
    if small:
        big = next(r for r in results if not r["cold"] and r is not small)
        goals.append(["... a stamp run's peak (tulvexa or a command it ran)",
                      f"{small['tulvexa_peak_kib']:,} KiB over 200 small uploads, {big['tulvexa_peak_kib']:,} KiB "
                      f"over {big['uploads']} of 200 MB (launcher floor {small['peak_floor_kib']:,} KiB)",
                      "(figure)"])
    md.append("\nGoals (tulvexa as shipped; ratios per round, median (min-max)):\n")
    md.append(b.md_table(["goal", "measured", "met?"], goals))
    text = "\n".join(md)
    print()
    print(text)
    b.write_markdown("runs", text)
    b.save_results("runs", dict(machine=b.machine(), seed=seed, results=results, skip=skip_results))
    b.remove_tree(setup.board.root)


if __name__ == "__main__":
    main()
