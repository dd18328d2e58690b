"""What starting a program costs in the default build (fully static) against a dynamic build (the
C++ runtime linked in, glibc and zlib shared), and what that makes of one stamp and of a whole run.

A stamped upload starts five programs: the command interpreter three times (the publicity copy,
pkzip's add, pkzip's comment) and pkzip twice, in the interpreter's process, which it takes over.
Their start is most of a stamp's cost on small
uploads, so it is measured alone here: each program doing next to nothing, 300 times. The two
builds take turns run by run, so that both see the same moments of a busy machine.

The static build is the default one (build-bench); the dynamic build is made by bench/run in
build-bench-dynamic, with the static link turned off (-static-libstdc++ -static-libgcc instead):
  cmake -S . -B build-bench-dynamic -DCMAKE_BUILD_TYPE=Release -DTULVEXA_STATIC=OFF \\
        -DBUILD_TESTING=OFF
"""
import argparse
import os
import re
import struct
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "lib"))
import benchlib as b  # noqa: E402


def plain_env():
    """This environment without a preloaded library, which only a dynamic program would take."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def programs(build):
    return dict(tulvexa=build / "bin/tulvexa", command=build / "libexec/tulvexa/command",
                attrib=build / "libexec/tulvexa/attrib", pkzip=build / "libexec/tulvexa/pkzip")


def paired(argvs, cwd, env, runs, prepare=lambda: None, any_status=True):
    """Runs each of `argvs` in turn, `runs` times over (after 5 untimed rounds), so that both
    builds see the same moments of a busy machine; gives the median time of each, in ms."""
    times = [[] for _ in argvs]
    for i in range(runs + 5):
        for k, argv in enumerate(argvs):
            prepare()
            m = b.spawn(argv, cwd=cwd, env=env)
            if m.status != 0 and not any_status:
                raise RuntimeError(f"{argv} failed: {m.status}")
            if i >= 5:
                times[k].append(m.ms)
    return [sorted(t)[len(t) // 2] for t in times]


def loader_statistics(program):
    """The dynamic loader's own account of its work (LD_DEBUG=statistics)."""
    env = dict(plain_env(), LD_DEBUG="statistics")
    err = subprocess.run([str(program)], env=env, capture_output=True).stderr.decode()
    startup = re.search(r"total startup time in dynamic loader: (\d+)", err)
    relocations = re.search(r"final number of relocations: (\d+)", err)
    return (int(startup.group(1)) if startup else None, int(relocations.group(1)) if relocations else None)


def page_faults(program):
    """Minor page faults of one start, from getrusage of the waited child."""
    pid = os.posix_spawn(str(program), [str(program)], plain_env(),
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    _, _, usage = os.wait4(pid, 0)
    return usage.ru_minflt


def mapped_libraries(program):
    out = subprocess.run(["ldd", str(program)], capture_output=True, text=True).stdout
    return len([line for line in out.splitlines() if "=>" in line or "ld-linux" in line])


def has_loader(program):
    """Whether the program names a dynamic loader (an ELF PT_INTERP header); a static one has none."""
    with open(program, "rb") as f:
        header = f.read(64)
        if header[:4] != b"\x7fELF" or header[4] != 2:
            raise RuntimeError(f"{program} is no 64-bit ELF program")
        order = "<" if header[5] == 1 else ">"
        (table_at,) = struct.unpack_from(order + "Q", header, 32)
        entry_size, entries = struct.unpack_from(order + "HH", header, 54)
        f.seek(table_at)
        table = f.read(entry_size * entries)
    return any(struct.unpack_from(order + "I", table, i * entry_size)[0] == 3 for i in range(entries))


def links(program):
    """How a program is linked: the libraries it maps and the relocations of its start, or "static"
    (no loader, nothing to map or relocate). Also the loader's cycles and relocations (or None)."""
    if not has_loader(program):
        return "static", None, None
    cycles, relocations = loader_statistics(program)
    return f"{mapped_libraries(program)} libraries, {relocations} relocations", cycles, relocations


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=300)
    parser.add_argument("--uploads", type=int, default=200, help="uploads of the whole runs")
    args = parser.parse_args()
    if not (b.DYNAMIC_BUILD / "bin/tulvexa").exists():
        sys.exit(f"no dynamic build in {b.DYNAMIC_BUILD}: bench/run start makes it")

    sta, dyn = programs(b.BUILD), programs(b.DYNAMIC_BUILD)
    board = b.Board(b.SCRATCH / "start")
    empty = board.root / "empty"
    empty.mkdir()
    env = board.env()

    b.note("# Start cost: the default (static) build against a dynamic one\n")
    b.note(f"machine: {b.machine()}\n")

    rows = []
    floor = paired([["/bin/true"]], empty, env, args.runs)[0]
    rows.append(["/bin/true (C, dynamic libc only)", "", "", "", b.fmt_ms(floor), "", "", ""])
    cheap = dict(pkzip=[], attrib=[], command=["/C", "if", "exist", "NOFILE.X", "dir", "NOFILE.X", "/B"],
                 tulvexa=[])
    what = dict(pkzip="pkzip (usage)", attrib="attrib (usage)", command="command /C if exist (no file)",
                tulvexa="tulvexa (no TULVEXA.CNF: banner, message)")
    results = {}
    for name in ("pkzip", "command", "attrib", "tulvexa"):
        b.note(f"... {name}")
        s, d = paired([[sta[name], *cheap[name]], [dyn[name], *cheap[name]]], empty, env, args.runs)
        static_links = links(sta[name])[0]
        dynamic_links, cycles, relocations = links(dyn[name])
        rows.append([what[name], static_links, dynamic_links, b.fmt_ms(s), b.fmt_ms(d), b.fmt_ms(d - s),
                     f"{page_faults(sta[name])}", f"{page_faults(dyn[name])}"])
        results[name] = dict(static_ms=s, dynamic_ms=d, loader_cycles=cycles, relocations=relocations)

    # One stamp's three command lines, as a run gives them to the interpreter.
    b.note("... one stamp's command lines")
    archive = board.folder("ONE") / "GAME.ZIP"
    b.make_archive(archive, [10 * b.KB] * 20)
    restorable = b.Restorable(archive)
    copy = board.work / "K7Q2M9XA.TXT"
    lines = [("copy /Y C:\\ADS\\PROMO.TXT K7Q2M9XA.TXT > nul", "the publicity copy"),
             ("pkzip -k D:\\ONE\\GAME.ZIP K7Q2M9XA.TXT > nul", "pkzip's add"),
             ("pkzip -k D:\\ONE\\GAME.ZIP -z < C:\\PCB\\MAIN\\KELVADRO.TXT >> nul", "pkzip's comment")]
    line_rows = []
    for line, label in lines:
        def prepare():
            restorable.restore(sync=True)
            if "pkzip" in line:
                copy.write_bytes(b.PUBLICITY + bytes(40))
                if "-z" in line:  # the comment comes after the add
                    b.spawn([sta["command"], "/C", lines[1][0]], cwd=board.work, env=env)
            elif copy.exists():
                copy.unlink()
        s, d = paired([[sta["command"], "/C", line], [dyn["command"], "/C", line]], board.work, env,
                      args.runs // 3, prepare=prepare, any_status=False)
        line_rows.append([label, b.fmt_ms(s), b.fmt_ms(d), b.fmt_ratio(d / s)])
        results[label] = dict(static_ms=s, dynamic_ms=d)

    # Whole runs over small uploads.
    b.note(f"... whole runs over {args.uploads} small uploads")
    folder = board.folder("SMALL")
    paths = b.make_uploads(folder, b.log_uniform_sizes(args.uploads, 1 * b.KB, 50 * b.KB, seed=3), seed=3)
    restorables = [b.Restorable(p) for p in paths]

    def prepare_run():
        b.put_back(restorables, folder)

    def job(tulvexa):
        m = board.run_tulvexa("SMALL", program=tulvexa)
        if board.counted()[0] != args.uploads:
            raise RuntimeError("not every upload was stamped")
        return m

    measured = dict(static=[], dynamic=[])
    for i in range(3):  # the two builds take turns
        for label, tulvexa in (("static", sta["tulvexa"]), ("dynamic", dyn["tulvexa"])):
            prepare_run()
            measured[label].append(job(tulvexa))
    run_rows = []
    for label, measures in measured.items():
        s = b.Summary(measures)
        n = args.uploads
        run_rows.append([label, b.fmt_ms(s.median_ms), b.fmt_ms(s.median_ms / n), b.fmt_ms(s.cpu_ms / n)])
        results[f"run {label}"] = dict(ms=s.median_ms, per_upload_ms=s.median_ms / n, cpu_per_upload_ms=s.cpu_ms / n)

    print()
    print(f"Start of each program (median of {args.runs}):")
    b.table(["program", "static build links", "dynamic build links", "static", "dynamic", "saved",
             "page faults static", "page faults dynamic"], rows)
    print()
    print("One stamp's command lines through the interpreter (pkzip syncs; median):")
    b.table(["line", "static", "dynamic", "ratio"], line_rows)
    print()
    print(f"Whole stamp run over {args.uploads} uploads of 1 KB to 50 KB (median of 3, the builds in turn):")
    b.table(["build", "run", "per upload", "CPU per upload"], run_rows)
    b.save_results("start", dict(machine=b.machine(), results=results))
    b.remove_tree(board.root)


if __name__ == "__main__":
    main()
