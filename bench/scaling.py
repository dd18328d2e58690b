"""How the cost of a run grows with the number of uploads: stamp runs and skip runs over 100,
1,000 and 10,000 small uploads (1 KB to 50 KB; --full: also 20,000), one folder each.

Uploads are named as in the other benchmarks: nine in ten under plain 8.3 names, one in ten
under a long name that gets an alias (--names lower: every one under a lower-case 8.3 name;
--names long: every one aliased).

Linear means that each further upload costs the same: the marginal cost, (T(n) - T(m)) / (n - m)
between one count and the next, stays flat. The plain cost per upload also holds the run's fixed
part (start, banner, listing), which weighs on the smallest runs. CPU per upload is the user
and system time of tulvexa and all it started: it moves less than the run time when other
work shares the machine.

Between runs (not timed) the uploads are put back as they were, and the harness waits until
the folder has not changed for 2.5 s.
"""
import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "lib"))
import benchlib as b  # noqa: E402

# CPU per upload within this factor of the smallest run's counts as linear: what runs of the
# same size differ by on a busy machine.
LINEAR_WITHIN = 1.25


def measure(board, name, count, stamped, runs, names):
    folder = board.folder(name)
    paths = b.make_uploads(folder, b.log_uniform_sizes(count, 1 * b.KB, 50 * b.KB, seed=count),
                           seed=count, stamped=stamped, names=names)
    restorables = [b.Restorable(p) for p in paths]

    def prepare():
        b.put_back(restorables, folder)

    def job():
        m = board.run_tulvexa(name)
        done = board.counted()[1 if stamped else 0]
        if m.status != 0 or done != count:
            raise RuntimeError(f"run over {count} uploads: status {m.status}, {done} done")
        return m

    summary = b.Summary(b.repeat(job, prepare, runs, 0))
    b.remove_tree(folder)
    return summary


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--full", action="store_true", help="also 20,000 uploads, and more runs")
    parser.add_argument("--names", choices=b.NAME_STYLES, default="mixed",
                        help="mixed: one upload in ten under a long name (an alias); lower: every one "
                             "a lower-case 8.3 name; long: every one under a long name")
    parser.add_argument("--counts", type=lambda s: [int(x) for x in s.split(",")],
                        help="numbers of uploads for both kinds of run, e.g. 100,1000")
    args = parser.parse_args()
    counts = dict(stamp=[100, 1000, 10_000, 20_000] if args.full else [100, 1000, 10_000],
                  skip=[100, 1000, 10_000, 20_000] if args.full else [100, 1000, 10_000])
    if args.counts:
        counts = dict(stamp=args.counts, skip=args.counts)

    board = b.Board(b.SCRATCH / "scale")
    b.note(f"# How a run's cost grows with the number of uploads (upload names: {args.names})\n")
    b.note(f"machine: {b.machine()}\n")

    rows, results = [], []
    for kind, stamped in (("stamp", False), ("skip", True)):
        previous, first_slope, first_cpu = None, None, None
        for count in counts[kind]:
            runs = 3 if (count <= 100 or stamped) else 1
            b.note(f"... {kind} run over {count:,} uploads ({runs} run{'s' if runs > 1 else ''})")
            s = measure(board, f"{kind.upper()}{count}", count, stamped, runs, args.names)
            per = s.median_ms / count
            slope = growth = None
            if previous:
                slope = (s.median_ms - previous[1]) / (count - previous[0])
                first_slope = first_slope or slope
                growth = slope / first_slope
            previous = (count, s.median_ms)
            cpu = s.cpu_ms / count
            first_cpu = first_cpu or cpu
            rows.append([kind, f"{count:,}", b.fmt_ms(s.median_ms), b.fmt_us(per),
                         b.fmt_us(slope) if slope else "", f"{growth:.2f}" if growth else "",
                         b.fmt_us(cpu), f"{cpu / first_cpu:.2f}", s.runs])
            results.append(dict(kind=kind, uploads=count, ms=s.median_ms, per_upload_ms=per,
                                marginal_ms=slope, growth=growth, cpu_ms=s.cpu_ms,
                                cpu_growth=cpu / first_cpu, runs=s.runs))

    print()
    print("Cost of a run by number of uploads (median):")
    b.table(["run", "uploads", "run time", "per upload", "marginal per upload", "vs first marginal",
             "CPU per upload", "CPU vs smallest", "runs"], rows)
    print()
    print("Goals (judged on CPU per upload, which other work on the machine moves less than the run time):")
    for kind in ("stamp", "skip"):
        worst = max(r["cpu_growth"] for r in results if r["kind"] == kind)
        print(f"  - {kind} runs linear in the number of uploads (CPU per upload within {LINEAR_WITHIN}x "
              f"of the smallest run's; worst {worst:.2f}x): {b.verdict(worst <= LINEAR_WITHIN)}")
    b.save_results("scale", dict(machine=b.machine(), results=results))
    b.remove_tree(board.root)


if __name__ == "__main__":
    main()
