"""pkzip against Info-ZIP zip on one stamp: add a publicity copy, set the comment, keep the date.

  pkzip:     pkzip -k ARCHIVE COPY; pkzip -k ARCHIVE -z < COMMENT (as a run gives them)
  one call:  pkzip -k ARCHIVE COPY -z < COMMENT (both in one update)
  Info-ZIP:  touch -r ARCHIVE KEEP; zip -q ARCHIVE COPY; zip -q -z ARCHIVE < COMMENT;
             touch -r KEEP ARCHIVE
  one pass:  the same with zip -q -z ARCHIVE COPY < COMMENT (one rewrite instead of two)

Without a sync (and one call): the pkzip of the no-sync build (build-bench-nosync: the same
static program with fsync and fdatasync made empty at link time, lib/no_fsync.cpp); Info-ZIP as
it is (it never syncs). With a sync: pkzip of the default build as it is (it syncs its undo
journal, the archive and their folder); Info-ZIP followed by `sync ARCHIVE FOLDER`. The last
column, where the dynamic build (build-bench-dynamic) is there: its pkzip, with its syncs.

Every run starts from the same archive, warm in the cache and clean on the disk: pkzip's side
gets its central directory, size and date put back (the stamp changes nothing before it),
Info-ZIP's side a fresh copy, synced. Neither is timed.
"""
import argparse
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "lib"))
import benchlib as b  # noqa: E402

COPY = "K7Q2M9XA.TXT"  # a publicity copy as a run makes it: random 8.3 name, zero padding


def archives(full):
    cases = [("1 MB, 1,000 members", [1 * b.KB] * 1000),
             ("100 MB, 1,000 members", [100 * b.KB] * 1000),
             ("1 GB, 1,000 members", [1 * b.MB] * 1000),
             ("20,000 members of 1 KB", [1 * b.KB] * 20_000)]
    if full:
        cases.append(("4 GB, 4,000 members (ZIP64)", [1 * b.MB] * 4000))
    return cases


def runs_for(size, quick):
    """Timed runs of Info-ZIP's side: fewer for the big archives, which take seconds each."""
    if size >= 500 * b.MB:
        return 2 if quick else 3
    if size >= 50 * b.MB:
        return 3 if quick else 5
    return 5 if quick else 10


class Case:
    def __init__(self, board, index, label, member_sizes):
        self.board, self.label = board, label
        name = f"A{index}.ZIP"
        self.pristine = board.folder("PRISTINE") / name
        b.make_archive(self.pristine, member_sizes, seed=index)
        self.size = self.pristine.stat().st_size
        self.sha = b.sha256(self.pristine)
        self.pk_host = board.folder("PK") / name
        self.pk_dos = f"D:\\PK\\{name}"
        b.copy_file(self.pristine, self.pk_host, sync=True)
        self.pk = b.Restorable(self.pk_host)
        self.iz_host = board.folder("IZ") / name
        self.keep = board.work / "KEEP.DAT"

    # pkzip
    def pk_job(self, env, program=b.PKZIP, one_call=False):
        kw = dict(cwd=self.board.work, env=env)
        if one_call:
            return b.run_job([([program, "-k", self.pk_dos, COPY, "-z"], dict(kw, stdin=self.board.comment))])
        return b.run_job([([program, "-k", self.pk_dos, COPY], kw),
                          ([program, "-k", self.pk_dos, "-z"], dict(kw, stdin=self.board.comment))])

    def pk_prepare(self):
        self.pk.restore(sync=True)

    # Info-ZIP
    def iz_job(self, sync=False, one_pass=False):
        kw = dict(cwd=self.board.work)
        a = self.iz_host
        steps = [(["touch", "-r", a, self.keep], kw)]
        if one_pass:
            steps.append((["zip", "-q", "-z", a, COPY], dict(kw, stdin=self.board.comment)))
        else:
            steps += [(["zip", "-q", a, COPY], kw),
                      (["zip", "-q", "-z", a], dict(kw, stdin=self.board.comment))]
        steps.append((["touch", "-r", self.keep, a], kw))
        if sync:
            steps.append((["sync", a, a.parent], kw))
        return b.run_job(steps)

    def iz_prepare(self):
        if self.iz_host.exists():
            self.iz_host.unlink()
        b.copy_file(self.pristine, self.iz_host, sync=True)

    def check_pkzip_stamp(self):
        """The stamped archive is sound, and putting it back restores it byte for byte.
        Returns the bytes of the new member record (what the stamp put over the old directory)."""
        tested = subprocess.run(["unzip", "-tqq", str(self.pk_host)], capture_output=True)
        if tested.returncode != 0:
            raise RuntimeError(f"unzip -t refuses pkzip's stamp of {self.label}: {tested.stdout!r}")
        new_cd_offset, _, comment_length = b.end_of_archive(self.pk_host)
        if comment_length != len(b.COMMENT):
            raise RuntimeError("the comment was not stored byte for byte")
        member_bytes = new_cd_offset - self.pk.start
        self.pk.restore(sync=True)
        if b.sha256(self.pk_host) != self.sha:
            raise RuntimeError(f"putting back {self.label} did not restore it")
        return member_bytes


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--full", action="store_true", help="also a 4 GB ZIP64 archive, more runs")
    parser.add_argument("--pkzip-runs", type=int, default=30)
    args = parser.parse_args()
    quick = not args.full

    board = b.Board(b.SCRATCH / "pkzip")
    publicity_copy = board.work / COPY
    publicity_copy.write_bytes(b.PUBLICITY + bytes(40))
    env = board.env()
    no_sync_pkzip = b.NO_SYNC_BUILD / "libexec/tulvexa/pkzip"
    if not no_sync_pkzip.exists():
        sys.exit(f"no no-sync build in {b.NO_SYNC_BUILD}: bench/run pkzip makes it")
    dynamic_pkzip = b.DYNAMIC_BUILD / "libexec/tulvexa/pkzip"
    has_dynamic = dynamic_pkzip.exists()

    b.note(f"# pkzip against Info-ZIP zip: one stamp (add + comment + keep the date)\n")
    b.note(f"machine: {b.machine()}")
    b.note(f"pkzip: {b.PKZIP}; without syncs: {no_sync_pkzip}"
           + (f"; dynamic build: {dynamic_pkzip}" if has_dynamic else ""))
    b.note(f"runs: pkzip {args.pkzip_runs} per figure; Info-ZIP 2-10 by size; medians\n")

    time_rows, byte_rows, results = [], [], []
    for index, (label, sizes) in enumerate(archives(args.full), start=1):
        b.note(f"... {label}: making the archive")
        case = Case(board, index, label, sizes)
        cd_size = case.pk.cd_size

        first = case.pk_job(env)
        if first.status != 0:
            raise RuntimeError(f"pkzip failed on {label}: status {first.status}")
        member_bytes = case.check_pkzip_stamp()
        budget = 2 * cd_size + member_bytes + len(b.COMMENT)

        b.note(f"... {label}: pkzip")
        pk_nosync = b.Summary(b.repeat(lambda: case.pk_job(env, no_sync_pkzip), case.pk_prepare,
                                       args.pkzip_runs, 3))
        pk_sync = b.Summary(b.repeat(lambda: case.pk_job(env), case.pk_prepare, args.pkzip_runs, 3))
        pk_one = b.Summary(b.repeat(lambda: case.pk_job(env, no_sync_pkzip, one_call=True), case.pk_prepare,
                                    args.pkzip_runs, 3))
        pk_dynamic = None
        if has_dynamic:
            pk_dynamic = b.Summary(b.repeat(lambda: case.pk_job(env, dynamic_pkzip), case.pk_prepare,
                                            args.pkzip_runs, 3))

        runs = runs_for(case.size, quick)
        b.note(f"... {label}: Info-ZIP zip, {runs} runs of each kind")
        case.iz_prepare()
        if case.iz_job().status != 0:
            raise RuntimeError(f"zip failed on {label}")
        if subprocess.run(["unzip", "-tqq", str(case.iz_host)], capture_output=True).returncode != 0:
            raise RuntimeError(f"unzip -t refuses Info-ZIP's stamp of {label}")
        iz_nosync = b.Summary(b.repeat(lambda: case.iz_job(), case.iz_prepare, runs, 0))
        iz_sync = b.Summary(b.repeat(lambda: case.iz_job(sync=True), case.iz_prepare, runs, 0))
        iz_one = b.Summary(b.repeat(lambda: case.iz_job(one_pass=True), case.iz_prepare, runs, 0))

        row = [label, b.fmt_ms(pk_nosync.median_ms), b.fmt_ms(iz_nosync.median_ms),
               b.fmt_ratio(iz_nosync.median_ms / pk_nosync.median_ms),
               b.fmt_ms(iz_one.median_ms), b.fmt_ratio(iz_one.median_ms / pk_nosync.median_ms),
               b.fmt_ms(pk_sync.median_ms), b.fmt_ms(iz_sync.median_ms),
               b.fmt_ratio(iz_sync.median_ms / pk_sync.median_ms), b.fmt_ms(pk_one.median_ms)]
        if has_dynamic:
            row.append(b.fmt_ms(pk_dynamic.median_ms))
        time_rows.append(row)
        byte_rows.append([label, f"{cd_size:,}", f"{budget:,}",
                          f"{int(pk_sync.file_bytes):,}", f"{int(pk_sync.file_bytes - budget):+,}",
                          b.fmt_bytes(pk_sync.dirtied),
                          b.fmt_bytes(iz_nosync.file_bytes), b.fmt_bytes(iz_nosync.dirtied),
                          b.fmt_ratio(iz_nosync.file_bytes / pk_sync.file_bytes)])
        results.append(dict(label=label, size=case.size, members=len(sizes), cd_size=cd_size,
                            member_bytes=member_bytes, budget=budget,
                            pk_nosync_ms=pk_nosync.median_ms, pk_nosync_min_ms=pk_nosync.min_ms,
                            pk_sync_ms=pk_sync.median_ms, pk_sync_min_ms=pk_sync.min_ms,
                            pk_dynamic_sync_ms=pk_dynamic.median_ms if pk_dynamic else None,
                            pk_one_call_ms=pk_one.median_ms,
                            iz_nosync_ms=iz_nosync.median_ms, iz_sync_ms=iz_sync.median_ms,
                            iz_one_pass_ms=iz_one.median_ms,
                            pk_file_bytes=pk_sync.file_bytes, pk_wchar=pk_sync.wchar,
                            pk_dirtied=pk_sync.dirtied, iz_file_bytes=iz_nosync.file_bytes,
                            iz_dirtied=iz_nosync.dirtied))
        for path in (case.pristine, case.pk_host, case.iz_host):
            path.unlink(missing_ok=True)

    print()
    print("Time of one stamp, warm cache (median):")
    headers = ["archive", "pkzip", "Info-ZIP", "ratio", "Info-ZIP one pass", "ratio",
               "pkzip + sync", "Info-ZIP + sync", "ratio", "pkzip one call"]
    if has_dynamic:
        headers.append("pkzip dynamic + sync")
    b.table(headers, time_rows)
    print()
    print("Bytes written to files by one stamp (median; budget = 2 x central directory + new member"
          " record + comment; written = wchar less standard output; dirtied = 4 KiB pages):")
    b.table(["archive", "central dir", "budget", "pkzip written", "over budget", "pkzip dirtied",
             "Info-ZIP written", "Info-ZIP dirtied", "ratio written"], byte_rows)

    print()
    print("Goals:")
    by_label = {r["label"]: r for r in results}
    big = by_label["1 GB, 1,000 members"]
    many = by_label["20,000 members of 1 KB"]
    goals = [
        (f"1 GB, 1,000 members in at most 5 ms warm: {b.fmt_ms(big['pk_nosync_ms'])}",
         big["pk_nosync_ms"] <= 5),
        (f"at least 250x faster than Info-ZIP on it: {b.fmt_ratio(big['iz_nosync_ms'] / big['pk_nosync_ms'])}",
         big["iz_nosync_ms"] / big["pk_nosync_ms"] >= 250),
        (f"at most 10 ms with a sync: {b.fmt_ms(big['pk_sync_ms'])}", big["pk_sync_ms"] <= 10),
        (f"20,000 members in at most 10 ms warm: {b.fmt_ms(many['pk_nosync_ms'])}", many["pk_nosync_ms"] <= 10),
        ("bytes written within the budget on every archive (largest excess "
         f"{max(r['pk_file_bytes'] - r['budget'] for r in results):+,.0f} bytes)",
         all(r["pk_file_bytes"] <= r["budget"] for r in results)),
    ]
    for text, ok in goals:
        print(f"  - {text}: {b.verdict(ok)}")
    b.save_results("pkzip", dict(machine=b.machine(), results=results))
    b.remove_tree(board.root)


if __name__ == "__main__":
    main()
