"""Whole runs: tulvexa over a folder of uploads against the careful shell loop of Info-ZIP zip
(lib/careful_loop.sh, in its zip -g and its rewriting form), taking turns: every round runs each
once, in an order shuffled afresh (seeded, the seed printed), each on its own copy of the same
uploads, put back, synced and read whole (warm cache) before each timed run; the harness then
waits until the folder has not changed for 2.5 s, as a board's upload folder is between uploads.

  stamp runs  200 small uploads (1 KB to 50 KB) and a few uploads of 200 MB (1,000 members each)
  skip runs   100, 1,000 and 10,000 uploads (--quick: 100, 1,000, 3,000), each contender over
              uploads that it stamped itself; a run must skip every one, or the bench stops
  memory      tulvexa's peak resident memory in a skip run (no command runs, so the figure is its
              own) and in a stamp run (its largest process, children included)

tulvexa runs as a board runs it: in its working folder, the folder typed at its prompt, its
output redirected to a log; its commands sync what they change. "tulvexa, no syncs" is the same
build with fsync and fdatasync made empty. The loop never syncs.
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

    def tulvexa(self, name, program=b.TULVEXA):
        m = self.board.run_tulvexa(name, program=program)
        if m.status != 0:
            raise RuntimeError(f"tulvexa ended with {m.status}:\n{self.board.log_text()[-2000:]}")
        return m

    def tulvexa_peak(self, name):
        """tulvexa's run over D:\\name through the peak launcher (not timed): (peak, floor) KiB."""
        board = self.board
        board.reply.write_bytes(b"D:\\" + name.encode() + b"\r\n")
        return b.peak_kib([b.TULVEXA], cwd=board.work, env=board.env(), stdin=board.reply,
                          stdout=board.log)

    def tulvexa_counted(self):
        return self.board.counted()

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


def stamp_set(setup, rng, label, sizes, seed, rounds):
    """Stamp runs of one set of uploads; returns (row, ratio row, results, tulvexa's peak)."""
    board = setup.board
    pristine = board.root / "pristine" / label.split()[0]
    pristine.mkdir(parents=True)
    paths = b.make_uploads(pristine, sizes, seed)
    n = len(paths)
    total = sum(p.stat().st_size for p in paths)

    def folder_of(name):
        folder = board.folder(name)
        copies = [b.WorkCopy(p, folder / p.name) for p in paths]

        def prepare():
            for c in copies:
                c.restore()
            b.sync_all()
            b.wait_until_settled(folder)
        return folder, copies, prepare

    def all_sound(folder):
        for p in sorted(folder.iterdir()):
            if subprocess.run(["unzip", "-tqq", str(p)], capture_output=True).returncode != 0:
                raise RuntimeError(f"{label}: unzip -t refuses {p}")

    contenders = []
    for name, program in (("tulvexa", b.TULVEXA), ("tulvexa, no syncs", NO_SYNC_TULVEXA)):
        dos = "T" if program == b.TULVEXA else "N"
        folder, _, prepare = folder_of(dos)

        def check(dos=dos, folder=folder, program=program, name=name):
            expect(f"{label}: archives stamped by {name}", setup.tulvexa_counted()[0], n)
            all_sound(folder)
            setup.tulvexa(dos, program)
            expect(f"{label}: archives skipped by {name}'s second run", setup.tulvexa_counted(), (0, n))
        contenders.append(b.Contender(name, prepare, lambda dos=dos, p=program: setup.tulvexa(dos, p), check))
    for name, mode, dos in (("loop, zip -g", "grow", "LG"), ("loop, zip", "rewrite", "LR")):
        folder, _, prepare = folder_of(dos)

        def check(mode=mode, folder=folder, name=name):
            expect(f"{label}: archives stamped by the {name}", setup.loop_counted(), (n, 0))
            setup.loop_left_nothing()
            all_sound(folder)
            before = sorted((p.name, p.stat().st_size, p.stat().st_mtime_ns) for p in folder.iterdir())
            setup.loop(mode, folder)
            expect(f"{label}: the {name}'s second run (stamped, skipped)", setup.loop_counted(), (0, n))
            after = sorted((p.name, p.stat().st_size, p.stat().st_mtime_ns) for p in folder.iterdir())
            expect(f"{label}: the {name}'s second run changed archives", after == before, True)
        contenders.append(b.Contender(name, prepare, lambda mode=mode, folder=folder: setup.loop(mode, folder),
                                      check))
    kept = b.interleaved(contenders, rounds, rng, label=label)
    names = [c.name for c in contenders]
    per = {k: b.times_ms(kept[k], per=n) for k in names}
    over_g = b.ratios(kept["tulvexa"], kept["loop, zip -g"])
    over_rw = b.ratios(kept["tulvexa"], kept["loop, zip"])
    # tulvexa's peak in one more run (not timed), through the peak launcher
    contenders[0].prepare()
    peak, floor = setup.tulvexa_peak("T")
    expect(f"{label}: archives stamped under the peak launcher", setup.tulvexa_counted()[0], n)
    row = [label, b.fmt_bytes(total), str(rounds)] + [per[k].text(b.fmt_ms) for k in names]
    ratio_row = [label, b.ratio_text(over_g), b.ratio_text(over_rw),
                 b.ratio_text(b.ratios(kept["tulvexa, no syncs"], kept["loop, zip -g"]))]
    result = dict(label=label, uploads=n, total_bytes=total, rounds=rounds,
                  per_upload_ms={k: per[k].as_dict() for k in names},
                  tulvexa_over_loop_grow=over_g.as_dict(), tulvexa_over_loop_rewrite=over_rw.as_dict(),
                  tulvexa_peak_kib=peak, peak_floor_kib=floor)
    for name in ("T", "N", "LG", "LR"):
        b.remove_tree(board.d / name)
    b.remove_tree(pristine)
    return row, ratio_row, result


def skip_runs(setup, rng, counts, rounds):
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
        contenders = [b.Contender("tulvexa", prepare(t_folder), tulvexa),
                      b.Contender("loop", prepare(l_folder), loop)]
        kept = b.interleaved(contenders, rounds, rng, label=f"skip {n:,}")
        t, lp = b.times_ms(kept["tulvexa"]), b.times_ms(kept["loop"])
        faster = b.ratios(kept["loop"], kept["tulvexa"])
        b.wait_until_settled(t_folder)
        peak, floor = setup.tulvexa_peak(f"T{n}")
        expect(f"tulvexa's skip run over {n:,} under the peak launcher", setup.tulvexa_counted(), (0, n))
        rows.append([f"{n:,}", str(rounds), t.text(b.fmt_ms), f"{t.median * 1000 / n:.0f} us",
                     lp.text(b.fmt_ms), f"{lp.median * 1000 / n:.0f} us", b.ratio_text(faster),
                     f"{peak:,} KiB"])
        results.append(dict(uploads=n, rounds=rounds, tulvexa_ms=t.as_dict(), loop_ms=lp.as_dict(),
                            loop_over_tulvexa=faster.as_dict(), tulvexa_peak_kib=peak,
                            peak_floor_kib=floor))
    return rows, results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds, fewer and smaller sets")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--skip-counts", help="numbers of uploads of the skip runs, as 100,1000,10000")
    parser.add_argument("--no-stamp-runs", action="store_true", help="the skip runs only")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1, 10**6)
    rng = random.Random(seed)
    for program in (b.TULVEXA, NO_SYNC_TULVEXA):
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

    rows, ratio_rows, results = [], [], []
    sets = [("200 small uploads (1-50 KB)", b.log_uniform_sizes(200, 1 * b.KB, 50 * b.KB, seed=7), 7,
             3 if quick else 7),
            (f"{big_count} uploads of 200 MB", [200 * b.MB] * big_count, 8, 3 if quick else 5)]
    for label, sizes, seed_, rounds in ([] if args.no_stamp_runs else sets):
        b.note(f"... {label}: making the uploads")
        row, ratio_row, result = stamp_set(setup, rng, label, sizes, seed_, rounds)
        rows.append(row)
        ratio_rows.append(ratio_row)
        results.append(result)
    skip_rows, skip_results = skip_runs(setup, rng, counts, 3 if quick else 5)

    md = [f"Seed {seed}; {b.machine()}.\n",
          "Stamp runs: time per stamped upload (run time / uploads), median of the rounds (min-max):\n",
          b.md_table(["uploads", "size", "rounds", "tulvexa", "tulvexa, no syncs", "loop, zip -g",
                      "loop, zip"], rows),
          "\ntulvexa (as shipped) over the loop, round by round: median (min-max) of the per-round "
          "ratios; below 1 means tulvexa is faster:\n",
          b.md_table(["uploads", "tulvexa / loop, zip -g", "tulvexa / loop, zip",
                      "tulvexa no syncs / loop, zip -g"], ratio_rows),
          "\nSkip runs (every upload stamped by the contender's own run before): median (min-max); "
          "the loop over tulvexa round by round; tulvexa's peak resident memory:\n",
          b.md_table(["uploads", "rounds", "tulvexa", "per upload", "loop", "per upload",
                      "loop / tulvexa", "tulvexa peak"], skip_rows)]

    small, big = results if results else (None, None)
    first, last = skip_results[0], skip_results[-1]
    mid = skip_results[1]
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
    if results:
        goals += [
            ratio_goal("a run per stamped upload at most 0.75x the loop with zip -g: small uploads",
                       small["tulvexa_over_loop_grow"], 0.75),
            ratio_goal("... uploads of 200 MB", big["tulvexa_over_loop_grow"], 0.75)]
    goals += [
        ratio_goal(f"skip runs at least 20x faster than the loop's ({last['uploads']:,} uploads)",
                   last["loop_over_tulvexa"], 20, at_most=False),
        [f"skip runs linear: the cost of an upload from {mid['uploads']:,} to {last['uploads']:,} "
         f"within 1.5x of that from {first['uploads']:,} to {mid['uploads']:,}",
         f"{marginal_high * 1000:.0f} against {marginal_low * 1000:.0f} us per upload",
         b.verdict(marginal_high <= 1.5 * marginal_low)],
        ["a run's peak memory grows by at most 2 KB per upload (skip runs)",
         f"{slope:,.0f} bytes per upload ({peak_note})", b.verdict(slope <= 2000)]]
    if results:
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
