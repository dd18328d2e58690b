#!/usr/bin/env python3
"""What a run sends to an 80x25 terminal for each archive it stamps.

    bench/terminal_bytes.py [--build DIR] [--archives N] [--failed N]

Runs tulvexa in a pseudo-terminal of 80x25 (TERM=xterm-256color, a UTF-8 locale) on a scratch
board, types D:\\UPLOAD at the prompt and counts every byte that the terminal is sent until the
program ends, and the clears of the whole screen among them. Two runs, one over N archives and
one over twice as many, give the cost of one stamped archive as their difference over N; the
banner, the prompt and the end are in both and fall out. --failed adds that many uploads that
are no archives to both runs (pkzip refuses them, and says why on standard error).
DIR is a build tree (default: build); its bin/tulvexa and libexec/tulvexa are the programs.
"""
import argparse
import fcntl
import os
import pty
import select
import struct
import tempfile
import termios
import time
import zipfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
COMMENT = (b"\x1b[1;33m\xc9\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xbb\r\n"
           b"\xba \x1b[36mBENCH BBS\x1b[33m \xba  Node 1: +33 1 23 45 67 89, open all night\r\n"
           b"\xc8\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xbc\x1b[0m\r\n")
PUBLICITY = b"Downloaded from BENCH BBS.\r\n" * 3
CLEAR = b"\x1b[2J"


def make_board(root, archives, failed):
    c, d = root / "C", root / "D"
    work, upload = c / "BBS", d / "UPLOAD"
    for folder in (work, upload, c / "PCB/MAIN", c / "ADS"):
        folder.mkdir(parents=True)
    (c / "PCB/MAIN/KELVADRO.TXT").write_bytes(COMMENT)
    (c / "ADS/PROMO.TXT").write_bytes(PUBLICITY)
    (work / "TULVEXA.CNF").write_bytes(b"C:\\PCB\\MAIN\\KELVADRO.TXT\r\nC:\\ADS\\PROMO.TXT\r\n")
    for i in range(archives):
        with zipfile.ZipFile(upload / f"UP{i:05}.ZIP", "w", zipfile.ZIP_DEFLATED) as archive:
            archive.writestr("README.TXT", b"an upload " * 50)
    for i in range(failed):
        (upload / f"BAD{i:04}.ZIP").write_bytes(b"this is no archive " * 10)
    return {"DOS_DRIVES": f"C={c};D={d}"}, work


def run_in_terminal(program, work, env):
    """Every byte the program sent to its terminal, from its start to its end."""
    pid, master = pty.fork()
    if pid == 0:
        os.chdir(work)
        full = {k: v for k, v in os.environ.items() if k not in ("COMSPEC", "NO_COLOR")}
        full.update(env, TERM="xterm-256color", LANG="C.UTF-8", LC_ALL="C.UTF-8")
        os.execve(program, [program], full)
    fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
    sent, typed = bytearray(), False
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.5)
        if not ready:
            continue
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the program ended and the terminal closed
            break
        if not chunk:
            break
        sent += chunk
        if not typed and b"ZIP directory" in sent:
            os.write(master, b"D:\\UPLOAD\r")
            typed = True
    _, status = os.waitpid(pid, 0)
    os.close(master)
    return bytes(sent), os.waitstatus_to_exitcode(status)


def measure(build, archives, failed):
    program = str(build / "bin/tulvexa")
    results = []
    for count in (archives, 2 * archives):
        with tempfile.TemporaryDirectory(prefix="tulvexa-terminal-") as scratch:
            env, work = make_board(Path(scratch), count, failed)
            sent, status = run_in_terminal(program, work, env)
            results.append((count, len(sent), sent.count(CLEAR), status))
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=Path, default=REPO / "build")
    parser.add_argument("--archives", type=int, default=100)
    parser.add_argument("--failed", type=int, default=0)
    args = parser.parse_args()
    results = measure(args.build.resolve(), args.archives, args.failed)
    for count, size, clears, status in results:
        print(f"{count:6} archives stamped, {args.failed} refused: {size:9,} bytes to the "
              f"terminal, {clears} clears of the screen, exit status {status}")
    (n1, b1, c1, _), (n2, b2, c2, _) = results
    print(f"per stamped archive: {(b2 - b1) / (n2 - n1):,.1f} bytes, "
          f"{(c2 - c1) / (n2 - n1):.2f} clears")


if __name__ == "__main__":
    main()
