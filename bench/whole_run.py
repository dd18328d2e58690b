"""Whole runs: tulvexa over a folder of uploads against a shell loop doing the same job with
Info-ZIP zip, cp and touch (lib/zip_stamp.sh), then a run where every archive is skipped.

  stamp runs:  200 uploads of 1 KB to 20 MB (spread on a log scale), and 20 uploads of 200 MB
  skip run:    10,000 uploads stamped before (every one is skipped)

tulvexa runs as a board runs it: in its working folder, the folder typed at its prompt (standard
input), its output redirected to a log. Its commands sync what they change (pkzip syncs its undo
journal, the archive and their folder); the figure "no syncs" is of the no-sync build's tulvexa
(build-bench-nosync: fsync and fdatasync made empty at link time, lib/no_fsync.cpp), which runs
the commands beside it, of the same build. The shell loop never syncs.

Between runs (not timed) tulvexa's uploads get their central directory, size, date and mode put
back, the shell loop's uploads are copied afresh; then the harness waits until the upload folder
has not changed for 2.5 s, as a board's folder is between uploads.
"""
import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "lib"))
import benchlib as b  # noqa: E402

ZIP_STAMP = Path(__file__).resolve().parent / "lib/zip_stamp.sh"
NO_SYNC_TULVEXA = b.NO_SYNC_BUILD / "bin/tulvexa"


class UploadSet:
    """The same uploads twice: in D:\\<name> for tulvexa, and as pristine copies from which the
    shell loop's folder is copied before each of its runs."""

    def __init__(self, board, name, sizes, seed, stamped=False):
        self.board, self.name, self.count = board, name, len(sizes)
        self.folder = board.folder(name)
        self.paths = b.make_uploads(self.folder, sizes, seed, stamped=stamped)
        self.total = sum(p.stat().st_size for p in self.paths)
        self.restorables = [b.Restorable(p) for p in self.paths]
        self.pristine = board.root / "pristine" / name
        self.shell_folder = board.root / "shell" / name
        self.shell_work = board.root / "shell-work"
        self.shell_work.mkdir(parents=True, exist_ok=True)
        self.pristine.mkdir(parents=True, exist_ok=True)
        for p in self.paths:
            b.copy_file(p, self.pristine / p.name)
        b.sync_all()

    # tulvexa
    def tulvexa(self, program=b.TULVEXA):
        m = self.board.run_tulvexa(self.name, program=program)
        if m.status != 0:
            raise RuntimeError(f"tulvexa ended with {m.status}:\n{self.board.log_text()[-2000:]}")
        return m

    def prepare_tulvexa(self):
        b.put_back(self.restorables, self.folder)

    def check_tulvexa(self, stamped_expected):
        stamped, skips = self.board.counted()
        if stamped_expected and stamped != self.count:
            raise RuntimeError(f"tulvexa stamped {stamped} of {self.count}:\n{self.board.log_text()[-2000:]}")
        if not stamped_expected and skips != self.count:
            raise RuntimeError(f"tulvexa skipped {skips} of {self.count}")

    # the shell loop
    def shell(self):
        board = self.board
        m = b.spawn(["bash", ZIP_STAMP, self.shell_folder, board.publicity, board.comment],
                    cwd=self.shell_work, stdout=board.root / "shell.log")
        if m.status != 0:
            raise RuntimeError("the shell loop failed")
        return m

    def prepare_shell(self):
        if self.shell_folder.exists():
            b.remove_tree(self.shell_folder)
        self.shell_folder.mkdir(parents=True)
        for p in self.paths:
            b.copy_file(self.pristine / p.name, self.shell_folder / p.name)
        b.sync_all()

    def remove(self):
        for folder in (self.folder, self.pristine, self.shell_folder):
            b.remove_tree(folder)


def stamp_rows(board, label, uploads, runs, rows, results):
    b.note(f"... {label}: tulvexa")
    uploads.prepare_tulvexa()
    uploads.tulvexa()  # the first run is checked, then the timed ones
    uploads.check_tulvexa(stamped_expected=True)
    synced = b.Summary(b.repeat(uploads.tulvexa, uploads.prepare_tulvexa, runs, 0))
    unsynced = b.Summary(b.repeat(lambda: uploads.tulvexa(NO_SYNC_TULVEXA), uploads.prepare_tulvexa, runs, 0))
    uploads.check_tulvexa(stamped_expected=True)  # the no-sync build's last run stamped them all too
    b.note(f"... {label}: the shell loop")
    shell = b.Summary(b.repeat(uploads.shell, uploads.prepare_shell, runs, 0))
    n = uploads.count
    rows.append([label, b.fmt_bytes(uploads.total), b.fmt_ms(synced.median_ms),
                 b.fmt_ms(synced.median_ms / n), b.fmt_ms(unsynced.median_ms),
                 b.fmt_ms(unsynced.median_ms / n), b.fmt_ms(shell.median_ms), b.fmt_ms(shell.median_ms / n),
                 b.fmt_ratio(shell.median_ms / synced.median_ms),
                 b.fmt_bytes(synced.file_bytes), b.fmt_bytes(shell.file_bytes)])
    results.append(dict(label=label, uploads=n, total_bytes=uploads.total,
                        tulvexa_ms=synced.median_ms, tulvexa_per_upload_ms=synced.median_ms / n,
                        tulvexa_no_sync_ms=unsynced.median_ms, shell_ms=shell.median_ms,
                        tulvexa_file_bytes=synced.file_bytes, shell_file_bytes=shell.file_bytes,
                        tulvexa_dirtied=synced.dirtied, shell_dirtied=shell.dirtied))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--full", action="store_true", help="more runs of each, and a 20,000-upload skip run")
    parser.add_argument("--no-big", action="store_true", help="leave out the 20 uploads of 200 MB")
    args = parser.parse_args()
    runs = 5 if args.full else 3
    if not NO_SYNC_TULVEXA.exists():
        sys.exit(f"no no-sync build in {b.NO_SYNC_BUILD}: bench/run run makes it")

    board = b.Board(b.SCRATCH / "run")
    b.note("# Whole runs: tulvexa against a shell loop of Info-ZIP zip, cp and touch\n")
    b.note(f"machine: {b.machine()}")
    b.note(f"tulvexa: {b.TULVEXA}; without syncs: {NO_SYNC_TULVEXA}; runs: {runs} of each, medians\n")

    rows, results = [], []
    b.note("... making 200 uploads of 1 KB to 20 MB")
    mixed = UploadSet(board, "MIXED", b.log_uniform_sizes(200, 1 * b.KB, 20 * b.MB, seed=7), seed=7)
    stamp_rows(board, "200 uploads, 1 KB-20 MB", mixed, runs, rows, results)
    mixed.remove()
    if not args.no_big:
        b.note("... making 20 uploads of 200 MB")
        big = UploadSet(board, "BIG", [200 * b.MB] * 20, seed=8)
        stamp_rows(board, "20 uploads of 200 MB", big, max(2, runs - 1), rows, results)
        big.remove()

    skip_rows = []
    for count in ([10_000, 20_000] if args.full else [10_000]):
        b.note(f"... making {count:,} stamped uploads")
        stamped = UploadSet(board, f"S{count}", b.log_uniform_sizes(count, 1 * b.KB, 50 * b.KB, seed=9),
                            seed=9, stamped=True)
        b.wait_until_settled(stamped.folder)
        b.note(f"... {count:,} stamped uploads: tulvexa")
        stamped.tulvexa()
        stamped.check_tulvexa(stamped_expected=False)
        skip = b.Summary(b.repeat(stamped.tulvexa, lambda: None, runs, 0))
        b.note(f"... {count:,} stamped uploads: the shell loop (one run)")
        stamped.prepare_shell()
        shell = b.Summary(b.repeat(stamped.shell, lambda: None, 1, 0))
        skip_rows.append([f"{count:,} stamped uploads", b.fmt_ms(skip.median_ms),
                          f"{skip.median_ms * 1000 / count:.0f} us", b.fmt_ms(shell.median_ms),
                          b.fmt_ratio(shell.median_ms / skip.median_ms)])
        results.append(dict(label=f"skip {count}", uploads=count, tulvexa_ms=skip.median_ms,
                            tulvexa_min_ms=skip.min_ms, shell_ms=shell.median_ms))
        stamped.remove()

    print()
    print("Stamp runs, warm cache (median; per upload = run / uploads):")
    b.table(["uploads", "size", "tulvexa", "per upload", "no syncs", "per upload", "shell loop",
             "per upload", "ratio", "tulvexa written", "shell written"], rows)
    print()
    print("Skip runs (every archive stamped before):")
    b.table(["uploads", "tulvexa", "per upload", "shell loop", "ratio"], skip_rows)
    print()
    print("Goals:")
    for r in results:
        if r["label"].startswith("skip"):
            if r["uploads"] != 10_000:
                continue
            ok = r["tulvexa_ms"] < 1000
            print(f"  - skip run over {r['uploads']:,} stamped uploads under 1 s: "
                  f"{b.fmt_ms(r['tulvexa_ms'])}: {b.verdict(ok)}")
        else:
            ok = r["tulvexa_per_upload_ms"] <= 6
            print(f"  - at most 6 ms per stamped upload ({r['label']}): "
                  f"{b.fmt_ms(r['tulvexa_per_upload_ms'])}: {b.verdict(ok)}")
    b.save_results("run", dict(machine=b.machine(), results=results))
    b.remove_tree(board.root)


if __name__ == "__main__":
    main()
