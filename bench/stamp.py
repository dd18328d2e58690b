"""One stamp (add a publicity copy, set the board's comment, keep the archive's date) by pkzip
and by the general archivers, taking turns: every round runs each of them once, in an order
shuffled afresh (seeded, the seed printed), on the same archive made pristine again, synced and
read whole (warm cache) before each timed run.

  pkzip                  pkzip -k A COPY; pkzip -k A -z < COMMENT (the two lines a run gives,
                         with the archive's name pinned as a run hands it over), as shipped:
                         it syncs its undo journal, the archive and the folder
  pkzip, no syncs        the same programs built with fsync and fdatasync made empty
  pkzip, handed over     the same two lines with the archive handed over as a run hands it
                         (its identity and the board's key's path pinned with its name): one
                         update under the upload folder's stamp journal, two syncs; the
                         journal made once and clear before each timed run, as in a run
  zip -g + touch         zip -q -g A COPY -z < COMMENT (grow: in place); touch -d @DATE A
  ... + sync             then sync A
  zip + touch            zip -q A COPY -z < COMMENT (a new archive renamed over the old); touch
  ... + sync             then sync A FOLDER (the rename is only durable with the folder)
  libzip                 lib/libzip_stamp.c: zip_open, zip_file_add, zip_set_archive_comment,
                         zip_close (a new archive renamed over the old), the date put back;
                         libzip refuses the board's comment (ANSI colours, code page 850), so
                         it sets a plain ASCII comment of the same length
  Python zipfile         lib/zipfile_stamp.py: ZipFile(A, 'a'), write, .comment (in place), the
                         date put back; python3 -S
  7-Zip, no comment      7zz a -tzip A COPY; touch: 7-Zip has no switch to set an archive's
                         comment, so its figure is of the add alone

Only pkzip and `sync` make anything durable; no other contender syncs.

Warm: before each timed run the archive is put back, synced and read whole. Cold (the 1 GB
archive once more, pkzip and the in-place peers only): then its pages are dropped (fsync, then
posix_fadvise DONTNEED), as a nightly run finds the day's uploads.
"""
import argparse
import os
import random
import subprocess
import sys
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "lib"))
import benchlib as b  # noqa: E402

HERE = Path(__file__).resolve().parent
COPY = "K7Q2M9XA.TXT"  # a publicity copy as a run makes it: random 8.3 name, zero padding
NO_SYNC_PKZIP = b.NO_SYNC_BUILD / "libexec/tulvexa/pkzip"
MIB = 1 << 20
COLD_CASE = "1 GB, 1,000 members"
COLD_CONTENDERS = ("pkzip", "zip -g + touch", "zip -g + touch + sync", "Python zipfile",
                   "pkzip, handed over")
HELD = "pkzip, handed over"
HELD_OVER = ("pkzip", "zip -g + touch", "zip -g + touch + sync")
STAMP_JOURNAL = ".tulvexa-stamp"  # the upload folder's, which a handed-over stamp uses


def cases(quick):
    return [("1 MB, 1,000 members", [1 * b.KB] * 1000, 5 if quick else 11),
            ("100 MB, 1,000 members", [100 * b.KB] * 1000, 5 if quick else 9),
            ("1 GB, 1,000 members", [1 * b.MB] * 1000, 3 if quick else 7),
            ("20,000 members of 1 KB", [1 * b.KB] * 20_000, 5 if quick else 11)]


def ascii_twin(comment):
    """The comment with every byte that libzip refuses (ESC, above 127) made '#': same length."""
    return bytes(c if c in (9, 10, 13) or 32 <= c < 127 else 35 for c in comment)


class Case:
    def __init__(self, board, index, label, member_sizes, libzip_stamp, ascii_comment):
        self.board, self.label, self.members = board, label, len(member_sizes)
        name = f"A{index}.ZIP"
        self.pristine = board.folder("PRISTINE") / name
        b.make_archive(self.pristine, member_sizes, seed=index)
        self.sha = b.sha256(self.pristine)
        self.size = self.pristine.stat().st_size
        self.mtime_ns = self.pristine.stat().st_mtime_ns
        self.work = b.WorkCopy(self.pristine, board.folder("ST") / name)
        self.dos = f"D:\\ST\\{name}"
        self.cd_size = self.work.restorable.cd_size
        self.libzip_stamp, self.ascii_comment = libzip_stamp, ascii_comment
        # As a run starts pkzip: the archive in hand pinned to its name (NAME:HEX of the path).
        self.name = name
        self.pkzip_env = board.env(DOS_PINNED_NAMES=f"{name}:{bytes(self.work.path).hex()}")
        self.held_stamp = False  # a handed-over stamp is in the folder's stamp journal

    def held_env(self):
        """The archive handed over as a run hands it: NAME:HEX:DEVICE.INODE.BIRTH:KEYHEX."""
        device, inode, birth = b.file_identity(self.work.path)
        key = bytes(self.board.key).hex()
        pin = f"{self.name}:{bytes(self.work.path).hex()}:{device}.{inode}.{birth}:{key}"
        return self.board.env(DOS_PINNED_NAMES=pin)

    def undo_held_stamp(self):
        """A handed-over stamp undone whole, its journal left clear (not timed): the archive as
        it was, and the journal as a run leaves it between its stamps."""
        if not self.held_stamp:
            return
        self.held_stamp = False
        m = b.spawn([b.PKZIP, "-d", "-k", self.dos, COPY], cwd=self.board.work, env=self.held_env())
        if m.status != 0:
            raise RuntimeError(f"pkzip -d of the handed-over stamp of {self.label}: status {m.status}")

    def prepare(self):
        self.undo_held_stamp()
        self.work.restore()
        b.sync_all()

    def prepare_cold(self):
        self.prepare()
        b.drop_pages(self.work.path)

    def pkzip_peak(self):
        """Peak memory in bytes of pkzip's larger call of a stamp, and the launcher's floor."""
        kw = dict(cwd=self.board.work, env=self.pkzip_env)
        self.prepare()
        add = b.peak_kib([b.PKZIP, "-k", self.dos, COPY], **kw)
        comment = b.peak_kib([b.PKZIP, "-k", self.dos, "-z"], stdin=self.board.comment, **kw)
        self.prepare()
        return max(add[0], comment[0]) * 1024, max(add[1], comment[1]) * 1024

    def contenders(self):
        board, a = self.board, self.work.path
        kw = dict(cwd=board.work, env=board.env())
        with_comment = dict(kw, stdin=board.comment)
        date = f"@{self.mtime_ns // 10**9}"
        touch = (["touch", "-d", date, a], kw)

        pinned = dict(kw, env=self.pkzip_env)

        def pkzip(program):
            return lambda: b.run_job([([program, "-k", self.dos, COPY], pinned),
                                      ([program, "-k", self.dos, "-z"],
                                       dict(pinned, stdin=board.comment))])

        def handed_over():
            env = self.held_env()
            self.held_stamp = True
            held = dict(kw, env=env)
            return b.run_job([([b.PKZIP, "-k", self.dos, COPY], held),
                              ([b.PKZIP, "-k", self.dos, "-z"], dict(held, stdin=board.comment))])

        def steps(*s):
            return lambda: b.run_job(list(s))

        grow = (["zip", "-q", "-g", a, COPY, "-z"], with_comment)
        rewrite = (["zip", "-q", a, COPY, "-z"], with_comment)
        exact, zip_made, plain = b.COMMENT, "zip", self.ascii_comment.read_bytes()
        table = [
            ("pkzip", pkzip(b.PKZIP), exact, True),
            ("pkzip, no syncs", pkzip(NO_SYNC_PKZIP), exact, True),
            ("zip -g + touch", steps(grow, touch), zip_made, True),
            ("zip -g + touch + sync", steps(grow, touch, (["sync", a], kw)), zip_made, True),
            ("zip + touch", steps(rewrite, touch), zip_made, False),
            ("zip + touch + sync", steps(rewrite, touch, (["sync", a, a.parent], kw)), zip_made, False),
            ("libzip", steps(([self.libzip_stamp, a, COPY, self.ascii_comment], kw)), plain, False),
            ("Python zipfile", steps((["python3", "-S", HERE / "lib/zipfile_stamp.py", a, COPY,
                                       board.comment], kw)), exact, True),
            ("7-Zip, no comment", steps((["7zz", "a", "-tzip", "-bd", a, COPY], kw), touch), b"", False),
            (HELD, handed_over, exact, True),
        ]
        return [b.Contender(name, self.prepare, job, self.checker(name, comment, in_place))
                for name, job, comment, in_place in table]

    def checker(self, name, comment, in_place):
        def check():
            a = self.work.path
            tested = subprocess.run(["unzip", "-tqq", str(a)], capture_output=True)
            if tested.returncode != 0:
                raise RuntimeError(f"unzip -t refuses the stamp of {name} on {self.label}")
            with zipfile.ZipFile(a) as z:
                names = z.namelist()
                stored = z.comment
            if len(names) != self.members + 1 or COPY not in names:
                raise RuntimeError(f"{name} on {self.label}: {len(names)} members, copy there: {COPY in names}")
            if comment == "zip":
                ok = b"TULVEXA BBS" in stored
            else:
                ok = stored == comment
            if not ok:
                raise RuntimeError(f"{name} on {self.label}: comment stored as {stored[:40]!r}...")
            if a.stat().st_mtime_ns // 10**9 != self.mtime_ns // 10**9:
                raise RuntimeError(f"{name} on {self.label} did not keep the date")
            same_inode = a.stat().st_ino == self.work.inode
            if same_inode != in_place:
                raise RuntimeError(f"{name} on {self.label}: in place {same_inode}, expected {in_place}")
            if in_place:
                self.undo_held_stamp()
                self.work.restore()
                if b.sha256(a) != self.sha:
                    raise RuntimeError(f"putting back {self.label} after {name} did not restore it")
        return check


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--smoke", action="store_true",
                        help="small archives under the usual labels, one round: a check that the bench runs")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1, 10**6)
    rng = random.Random(seed)
    for program in (b.PKZIP, NO_SYNC_PKZIP):
        if not program.exists():
            sys.exit(f"{program} is missing: bench/run builds it")

    board = b.Board(b.SCRATCH / "stamp")
    # The board's key, as a board's first run makes it: 32 random bytes, mode 600.
    board.key = board.comment.parent / ".tulvexa-key"
    fd = os.open(board.key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, os.urandom(32))
    os.close(fd)
    (board.work / COPY).write_bytes(b.PUBLICITY + bytes(40))
    ascii_comment = board.work / "ASCII.TXT"
    ascii_comment.write_bytes(ascii_twin(b.COMMENT))
    libzip_stamp = b.tool("libzip_stamp")
    b.note("# One stamp, the contenders taking turns\n")
    b.note(f"machine: {b.machine()}")
    b.note(f"seed: {seed} (bench/run --seed {seed} shuffles the rounds the same way)")
    b.note("warm cache: every archive is put back, synced and read whole before each timed run\n")

    results, time_rows, ratio_rows, memory_rows, held_rows = [], [], [], [], []
    names = None
    chosen = cases(args.quick)
    if args.smoke:
        chosen = [(label, [1 * b.KB] * min(len(sizes), 2000), 1) for label, sizes, _ in chosen]
    for index, (label, sizes, rounds) in enumerate(chosen, start=1):
        b.note(f"... {label}: making the archive")
        case = Case(board, index, label, sizes, libzip_stamp, ascii_comment)
        contenders = case.contenders()
        names = [c.name for c in contenders]
        kept = b.interleaved(contenders, rounds, rng, label=label)
        t = {n: b.times_ms(kept[n]) for n in names}
        r_sync = {n: b.ratios(kept["pkzip"], kept[n]) for n in names}
        r_nosync = {n: b.ratios(kept["pkzip, no syncs"], kept[n]) for n in names}
        r_held = {n: b.ratios(kept[HELD], kept[n]) for n in names}
        if label == COLD_CASE:
            cold = [b.Contender(c.name, case.prepare_cold, c.job, c.check)
                    for c in contenders if c.name in COLD_CONTENDERS]
            cold_kept = b.interleaved(cold, rounds, rng, label=label + ", cold")
            ct = {c.name: b.times_ms(cold_kept[c.name]) for c in cold}
            cr = {c.name: b.ratios(cold_kept["pkzip"], cold_kept[c.name]) for c in cold}
            ch = {c.name: b.ratios(cold_kept[HELD], cold_kept[c.name]) for c in cold}
            cold_row = dict(label=label + ", cold", rounds=rounds,
                            times_ms={n: v.as_dict() for n, v in ct.items()},
                            pkzip_over={n: v.as_dict() for n, v in cr.items()},
                            held_over={n: v.as_dict() for n, v in ch.items()})
        peak, floor = case.pkzip_peak()
        limit = 2 * case.cd_size + 2 * MIB
        time_rows.append([label, f"{rounds}"] + [t[n].text(b.fmt_ms) for n in names])
        held_rows.append([label] + [b.ratio_text(r_held[n]) for n in HELD_OVER])
        ratio_rows.append([label] + [b.ratio_text(r_sync[n]) for n in names[2:]]
                          + [b.ratio_text(r_nosync[n]) for n in ("zip -g + touch", "zip + touch")])
        memory_rows.append([label, f"{case.cd_size:,}", f"{peak / MIB:.2f} MiB",
                            f"{limit / MIB:.2f} MiB", f"{floor / MIB:.2f} MiB", b.verdict(peak <= limit)])
        results.append(dict(label=label, size=case.size, members=case.members, cd_size=case.cd_size,
                            rounds=rounds, times_ms={n: t[n].as_dict() for n in names},
                            pkzip_over={n: r_sync[n].as_dict() for n in names},
                            pkzip_no_sync_over={n: r_nosync[n].as_dict() for n in names},
                            held_over={n: r_held[n].as_dict() for n in names},
                            pkzip_peak_bytes=peak, peak_floor_bytes=floor, pkzip_peak_limit=limit))
        for path in (case.pristine, case.work.path):
            path.unlink(missing_ok=True)

    cold_names = list(COLD_CONTENDERS)
    cold_md = [
        f"\nCold: the {COLD_CASE} archive's pages dropped before each timed run ({cold_row['rounds']} "
        "rounds); time of one stamp, median (min-max), and pkzip over each, round by round:\n",
        b.md_table(["archive"] + cold_names + [f"pkzip / {n}" for n in cold_names[1:]],
                   [[cold_row["label"]]
                    + [b.Spread(cold_row["times_ms"][n]["values"]).text(b.fmt_ms) for n in cold_names]
                    + [b.ratio_text(b.Spread(cold_row["pkzip_over"][n]["values"])) for n in cold_names[1:]]])]
    md = [f"Seed {seed}; {b.machine()}.\n",
          "Time of one stamp, median of the rounds (min-max):\n",
          b.md_table(["archive", "rounds"] + names, time_rows),
          "\npkzip (as shipped, with its syncs) over each contender, round by round: median "
          "(min-max) of the per-round ratios; below 1 means pkzip is faster. Last two columns: "
          "pkzip without syncs.\n",
          b.md_table(["archive"] + [f"pkzip / {n}" for n in names[2:]]
                     + ["no syncs / zip -g + touch", "no syncs / zip + touch"], ratio_rows),
          f"\n{HELD} (a run's stamp: one update, two syncs) over pkzip as above and over zip -g, "
          "round by round, median (min-max) of the per-round ratios:\n",
          b.md_table(["archive"] + [f"handed over / {n}" for n in HELD_OVER], held_rows),
          *cold_md,
          "\nPeak resident memory of pkzip (the larger of a stamp's two calls) against its central "
          "directory; limit = 2 x central directory + 2 MiB; floor = the launcher's own peak, "
          "below which no figure can read:\n",
          b.md_table(["archive", "central dir (bytes)", "pkzip peak", "limit", "floor", "within"],
                     memory_rows)]
    by = {r["label"]: r for r in results}
    goals = [(f"one warm stamp at most 0.8x zip -g + touch + sync: {label}",
              by[label]["pkzip_over"]["zip -g + touch + sync"], 0.8)
             for label in ("1 MB, 1,000 members", "100 MB, 1,000 members", "1 GB, 1,000 members")]
    goals.append(("... at most 0.4x on 20,000 members of 1 KB",
                  by["20,000 members of 1 KB"]["pkzip_over"]["zip -g + touch + sync"], 0.4))
    goals.append((f"one cold stamp of {COLD_CASE} at most 1.5x zip -g + touch + sync",
                  cold_row["pkzip_over"]["zip -g + touch + sync"], 1.5))
    goals += [(f"... {HELD}: {label}", by[label]["held_over"]["zip -g + touch + sync"],
               0.4 if label.startswith("20,000") else 0.8) for label in by]
    goals.append((f"... {HELD}, cold: {COLD_CASE}", cold_row["held_over"]["zip -g + touch + sync"], 1.5))
    md.append("\nGoals (per-round ratios, median (min-max)):\n")
    rows = [[text, b.ratio_text(b.Spread(s["values"])), b.verdict(s["median"] <= limit)
             + ("" if (s["max"] <= limit) == (s["median"] <= limit) else " (not in every round)")]
            for text, s, limit in goals]
    rows.append(["pkzip's peak memory at most 2 x its central directory + 2 MiB",
                 ", ".join(f"{r['pkzip_peak_bytes'] / MIB:.2f} of {r['pkzip_peak_limit'] / MIB:.2f} MiB"
                           for r in results),
                 b.verdict(all(r["pkzip_peak_bytes"] <= r["pkzip_peak_limit"] for r in results))])
    md.append(b.md_table(["goal", "measured", "met?"], rows))
    text = "\n".join(md)
    print()
    print(text)
    b.write_markdown("stamp", text)
    b.save_results("stamp", dict(machine=b.machine(), seed=seed, results=results, cold=cold_row))
    b.remove_tree(board.root)


if __name__ == "__main__":
    main()
