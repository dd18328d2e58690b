"""What every benchmark here shares: the built programs, scratch boards, archives, a measured
process start, and the tables.

Builds (bench/run makes them, all Release):
  - TULVEXA_BUILD (build-bench): the default build, static; every figure is of it;
  - BENCH_NO_SYNC_BUILD (build-bench-nosync): the same with fsync and fdatasync made empty at
    link time (lib/no_fsync.cpp), for the figures without a sync;
  - BENCH_DYNAMIC_BUILD (build-bench-dynamic): -DTULVEXA_STATIC=OFF, glibc and zlib shared.

Time. A step is started with posix_spawn and timed from just before the spawn to the moment it
has exited (waitid with WNOWAIT), so the figure holds the program's own start and nothing of
this harness. A job of several steps (pkzip's add, then its comment) is the sum of its steps.

Bytes written. Read from /proc/PID/io of the exited process before it is reaped; a process's
figures there include those of every child it waited for, so a whole run or a shell loop is
counted with everything it started.
  - wchar: the bytes handed to write(2) and pwrite(2), files and console output alike;
  - dirtied (write_bytes): the page-cache bytes that the processes made dirty, that is what goes
    to the disk, in whole 4 KiB pages (a 100-byte write in place dirties 4,096 bytes).
Both leave out what the file system writes for itself (its journal, inodes, folders).
"""
import atexit
import hashlib
import json
import math
import os
import platform
import random
import re
import shutil
import statistics
import struct
import subprocess
import sys
import time
import zipfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("TULVEXA_BUILD", REPO / "build-bench"))
TULVEXA = BUILD / "bin/tulvexa"
LIBEXEC = BUILD / "libexec/tulvexa"
PKZIP = LIBEXEC / "pkzip"
NO_SYNC_BUILD = Path(os.environ.get("BENCH_NO_SYNC_BUILD", REPO / "build-bench-nosync"))
DYNAMIC_BUILD = Path(os.environ.get("BENCH_DYNAMIC_BUILD", REPO / "build-bench-dynamic"))
SCRATCH = Path(os.environ.get("BENCH_SCRATCH", "/work/bench-scratch"))
# Standard output of the measured programs, on a memory file system where there is one, so that
# it dirties no disk pages of its own.
CONSOLE_FILE = Path("/dev/shm" if os.path.isdir("/dev/shm") else SCRATCH) / f"tulvexa-bench-{os.getpid()}.out"
atexit.register(lambda: CONSOLE_FILE.unlink(missing_ok=True))

# The board's comment: code page 850 art with ANSI colours and CR LF line ends, as boards use.
COMMENT = (b"\x1b[1;33m\xc9\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xbb\r\n"
           b"\xba \x1b[36mTULVEXA BBS\x1b[33m \xba  Node 1: +33 1 23 45 67 89 \x82t\x82 comme hiver\r\n"
           b"\xc8\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xbc\x1b[0m\r\n")
PUBLICITY = b"Downloaded from TULVEXA BBS, the board that never sleeps.\r\n" * 3

KB = 1000
MB = 1000 * KB
GB = 1000 * MB


# ---------------------------------------------------------------------------------------------
# Measured processes

class Measure:
    """Time and bytes of one step or of a job of steps."""

    def __init__(self, ns=0, wchar=0, dirtied=0, status=0, console=0, cpu_ns=0, maxrss_kib=0):
        self.ns, self.wchar, self.dirtied, self.status = ns, wchar, dirtied, status
        self.console = console  # bytes written to standard output (a file, counted by its size)
        self.cpu_ns = cpu_ns    # user + system time of the process and every child it waited for
        # ru_maxrss: a spawned process's peak counts this harness's own memory until its exec,
        # so it is no figure of the program's; peak_kib() below measures that.
        self.maxrss_kib = maxrss_kib

    def __add__(self, other):
        return Measure(self.ns + other.ns, self.wchar + other.wchar, self.dirtied + other.dirtied,
                       self.status or other.status, self.console + other.console,
                       self.cpu_ns + other.cpu_ns, max(self.maxrss_kib, other.maxrss_kib))

    @property
    def file_bytes(self):
        """wchar without what went to standard output."""
        return self.wchar - self.console

    @property
    def ms(self):
        return self.ns / 1e6


def proc_io(pid):
    fields = {}
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            key, value = line.split(":")
            fields[key] = int(value)
    return fields


def spawn(argv, cwd, env=None, stdin=None, stdout=None):
    """Runs one program; returns its Measure. stdin and stdout are host paths; standard output
    goes to a scratch file when none is given, so that its bytes can be told from the files'."""
    stdout = stdout or CONSOLE_FILE
    actions = [(os.POSIX_SPAWN_OPEN, 0, str(stdin) if stdin else os.devnull, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, str(stdout), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)]
    env = os.environ.copy() if env is None else env
    here = os.getcwd()
    os.chdir(cwd)  # posix_spawn has no working folder of its own; this harness is one thread
    try:
        start = time.perf_counter_ns()
        pid = os.posix_spawnp(str(argv[0]), [str(a) for a in argv], env, file_actions=actions)
        os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
        end = time.perf_counter_ns()
    finally:
        os.chdir(here)
    io = proc_io(pid)
    _, status, usage = os.wait4(pid, 0)
    console = os.stat(stdout).st_size if os.path.isfile(stdout) else 0
    cpu_ns = int((usage.ru_utime + usage.ru_stime) * 1e9)
    return Measure(end - start, io["wchar"], io["write_bytes"], os.waitstatus_to_exitcode(status),
                   console, cpu_ns, usage.ru_maxrss)


def file_identity(path):
    """(device, inode, birth in ns) of a file, as a run hands an archive over to its commands
    (statx: Python's os.stat gives no birth time on Linux)."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    buf = ctypes.create_string_buffer(256)
    at_fdcwd, no_follow, wanted = -100, 0x100, 0x7FF | 0x800  # basic stats and the birth time
    if libc.statx(at_fdcwd, os.fsencode(str(path)), no_follow, wanted, buf) != 0:
        raise OSError(ctypes.get_errno(), f"statx {path}")
    mask = struct.unpack_from("<I", buf, 0)[0]
    ino = struct.unpack_from("<Q", buf, 32)[0]
    birth_sec, birth_nsec = struct.unpack_from("<qI", buf, 80)
    major, minor = struct.unpack_from("<II", buf, 136)
    birth = birth_sec * 10**9 + birth_nsec if mask & 0x800 else 0
    return os.makedev(major, minor), ino, birth


def run_job(steps):
    """steps: (argv, kwargs for spawn). Stops at the first step that fails."""
    total = Measure()
    for argv, kwargs in steps:
        m = spawn(argv, **kwargs)
        total = total + m
        if m.status != 0:
            break
    return total


def repeat(job, prepare, runs, warmup=1):
    """Runs prepare() then job() (returning a Measure), warmup + runs times; keeps the timed runs."""
    results = []
    for i in range(warmup + runs):
        prepare()
        m = job()
        if m.status != 0:
            raise RuntimeError(f"a benchmarked job failed with status {m.status}")
        if i >= warmup:
            results.append(m)
    return results


class Summary:
    def __init__(self, measures):
        self.measures = measures
        self.median_ms = statistics.median(m.ms for m in measures)
        self.cpu_ms = statistics.median(m.cpu_ns / 1e6 for m in measures)
        self.min_ms = min(m.ms for m in measures)
        self.max_ms = max(m.ms for m in measures)
        self.wchar = statistics.median(m.wchar for m in measures)
        self.file_bytes = statistics.median(m.file_bytes for m in measures)
        self.dirtied = statistics.median(m.dirtied for m in measures)
        self.runs = len(measures)


# ---------------------------------------------------------------------------------------------
# Archives

_BLOCK = []


def random_block():
    """1 MiB of random bytes, made once: members are slices of it from random places."""
    if not _BLOCK:
        _BLOCK.append(random.Random(2024).randbytes(1 << 20))
    return _BLOCK[0]


def make_archive(path, member_sizes, seed=1, comment=b"", extra_member=None):
    """A stored (method 0) archive of members of random bytes, named like an upload's files.

    Stored members keep the making fast; neither tool looks into the old members' data."""
    block = random_block()
    rng = random.Random(seed)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
        for i, size in enumerate(member_sizes):
            name = f"PART{i // 100:03d}/FILE{i:05d}.DAT"
            info = zipfile.ZipInfo(name, date_time=(1996, 5, 17, 21, 30, 0))
            info.create_system = 0
            start = rng.randrange(0, len(block))
            data = block[start:start + size]
            if len(data) < size:
                data = (block[start:] + block * (size // len(block) + 1))[:size]
            archive.writestr(info, data)
        if extra_member:
            name, data = extra_member
            archive.writestr(zipfile.ZipInfo(name, date_time=(1996, 5, 17, 21, 30, 0)), data)
        archive.comment = comment
    os.utime(path, ns=(946_684_800 * 10**9, 946_684_800 * 10**9))
    return path


def end_of_archive(path):
    """(central directory offset, central directory size, comment length) from the end record."""
    size = path.stat().st_size
    with open(path, "rb") as f:
        f.seek(max(0, size - 65_557))
        tail = f.read()
    at = tail.rfind(b"PK\x05\x06")
    entries, cd_size, cd_offset, comment_length = struct.unpack("<HIIH", tail[at + 10:at + 22])
    if cd_offset == 0xFFFFFFFF:  # ZIP64: read the ZIP64 end record
        locator = tail.rfind(b"PK\x06\x07", 0, at)
        (end64,) = struct.unpack("<Q", tail[locator + 8:locator + 16])
        with open(path, "rb") as f:
            f.seek(end64)
            record = f.read(56)
        cd_size, cd_offset = struct.unpack("<QQ", record[40:56])
    return cd_offset, cd_size, comment_length


class Restorable:
    """An archive that an in-place stamp changes only from its central directory on: putting
    those bytes, the size, the date and the mode back makes it byte for byte what it was."""

    def __init__(self, path):
        self.path = Path(path)
        self.start, self.cd_size, _ = end_of_archive(self.path)
        st = self.path.stat()
        self.size, self.mtime_ns, self.mode = st.st_size, st.st_mtime_ns, st.st_mode & 0o7777
        with open(self.path, "rb") as f:
            f.seek(self.start)
            self.tail = f.read()

    def restore(self, sync=False):
        os.chmod(self.path, self.mode | 0o200)
        with open(self.path, "r+b") as f:
            f.seek(self.start)
            f.write(self.tail)
            f.truncate(self.size)
            if sync:
                f.flush()
                os.fsync(f.fileno())
        os.chmod(self.path, self.mode)
        os.utime(self.path, ns=(self.mtime_ns, self.mtime_ns))
        warm(self.path)


def warm(path):
    """Reads a file whole, so that all of it is in the page cache and recently used: this
    machine's kernel pages out memory that is left untouched for a while (DAMON), page cache
    included, which would make a stamp of a big archive read its old headers from the disk."""
    with open(path, "rb", buffering=0) as f:
        while f.read(1 << 20):
            pass


def drop_pages(path):
    """Has the kernel forget a file's pages, as a night's uploads are no longer in memory by
    the time a run stamps them: the file is synced (a dirty page cannot be dropped), then
    posix_fadvise DONTNEED over the whole of it. No root needed (unlike drop_caches)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def strace_counts(argv, cwd, env=None, stdin=None, stdout=None):
    """Runs a program under strace -f -c (not timed); gives {system call: count}, with the
    program's exit status under "status"."""
    out = SCRATCH / f"strace-{os.getpid()}.txt"
    with open(stdin or os.devnull, "rb") as i, open(stdout or os.devnull, "wb") as o:
        done = subprocess.run(["strace", "-f", "-c", "-o", str(out)] + [str(a) for a in argv],
                              cwd=cwd, env=env, stdin=i, stdout=o)
    counts = {"status": done.returncode}
    for line in out.read_text().splitlines():
        fields = line.split()
        # % time, seconds, usecs/call, calls, [errors,] syscall
        if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
            counts[fields[-1]] = int(fields[3])
    out.unlink(missing_ok=True)
    return counts


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 22):
            h.update(chunk)
    return h.hexdigest()


def copy_file(source, target, sync=False):
    """A full copy (its pages dirty in the cache unless synced), with the source's date and mode."""
    shutil.copy2(source, target)
    if sync:
        fd = os.open(target, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)


def sync_all():
    os.sync()


def log_uniform_sizes(count, smallest, largest, seed):
    """Upload sizes spread evenly on a log scale, as a board's uploads are (many small, few big)."""
    rng = random.Random(seed)
    return [int(math.exp(rng.uniform(math.log(smallest), math.log(largest)))) for _ in range(count)]


def members_for(size):
    """An upload of `size` bytes as members of about 100 KB each (1 to 1,000 of them)."""
    count = max(1, min(1000, round(size / (100 * KB))))
    return [size // count] * count


NAME_STYLES = ("mixed", "lower", "long")


def upload_name(index, names="mixed"):
    """Host names of uploads. mixed: nine in ten plain upper-case 8.3 names, one in ten a long
    name that gets an alias (as uploads from other systems do); lower: every one an 8.3 name in
    lower case (its DOS name is plain, but no file has it as it is); long: every one aliased."""
    if names == "long" or (names == "mixed" and index % 10 == 9):
        return f"Cool upload {index:05d} v1.2.zip"
    if names == "lower":
        return f"up{index:06d}.zip"
    return f"UP{index:06d}.ZIP"


def make_uploads(folder, sizes, seed, stamped=False, names="mixed"):
    """Archives of the given sizes in `folder`; stamped ones end with a publicity member and the
    board's comment, as a run leaves them. Returns their paths."""
    paths = []
    for i, size in enumerate(sizes):
        path = Path(folder) / upload_name(i, names)
        extra = ("QX7RT2MA.TXT", PUBLICITY + bytes(i % 78)) if stamped else None
        make_archive(path, members_for(size), seed=seed * 100_003 + i,
                     comment=COMMENT if stamped else b"", extra_member=extra)
        paths.append(path)
    return paths


# ---------------------------------------------------------------------------------------------
# A scratch board

class Board:
    """Drive C: the board (working folder BBS with TULVEXA.CNF, the comment file at
    C:\\PCB\\MAIN\\KELVADRO.TXT, the publicity file C:\\ADS\\PROMO.TXT); drive D: the uploads.
    The comment file is also the reference: a stamped archive ends with it."""

    def __init__(self, root):
        self.root = Path(root)
        if self.root.exists():
            remove_tree(self.root)
        self.c, self.d = self.root / "C", self.root / "D"
        self.work = self.c / "BBS"
        self.comment = self.c / "PCB/MAIN/KELVADRO.TXT"
        self.publicity = self.c / "ADS/PROMO.TXT"
        for folder in (self.work, self.comment.parent, self.publicity.parent, self.d):
            folder.mkdir(parents=True, exist_ok=True)
        self.comment.write_bytes(COMMENT)
        self.publicity.write_bytes(PUBLICITY)
        (self.work / "TULVEXA.CNF").write_bytes(b"C:\\PCB\\MAIN\\KELVADRO.TXT\r\nC:\\ADS\\PROMO.TXT\r\n")
        self.reply = self.root / "reply.txt"
        self.log = self.root / "run.log"

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if k not in ("COMSPEC", "LD_PRELOAD")}
        env["DOS_DRIVES"] = f"C={self.c};D={self.d}"
        env.update(extra)
        return env

    def folder(self, name):
        """A folder of drive D (host path) for uploads."""
        path = self.d / name
        path.mkdir(parents=True, exist_ok=True)
        return path

    def run_tulvexa(self, dos_folder, program=None, env=None):
        """One whole run over D:\\dos_folder, answers and output redirected."""
        self.reply.write_bytes(b"D:\\" + dos_folder.encode() + b"\r\n")
        m = spawn([program or TULVEXA], cwd=self.work, env=env or self.env(),
                  stdin=self.reply, stdout=self.log)
        return m

    def log_text(self):
        return self.log.read_bytes().decode("cp850", errors="replace")

    def counted(self):
        """(archives stamped, archives skipped) by the last run, from its log."""
        log = self.log_text()
        return (len(re.findall(r"\* ADD \.ZIP comment to \S+\.\.\. Ok!", log)),
                log.count("* Skip "))


def remove_tree(path):
    for p in Path(path).rglob("*"):
        try:
            if not p.is_symlink():
                p.chmod(0o755 if p.is_dir() else 0o644)
        except OSError:
            pass
    shutil.rmtree(path, ignore_errors=True)


# File systems that stamp a folder's changes with the kernel's clock (ext4, XFS, Btrfs, tmpfs):
# the name layer trusts such a folder 50 ms after its last change, any other after two seconds.
KERNEL_CLOCK_FILE_SYSTEMS = ("ext2/ext3", "ext4", "xfs", "btrfs", "tmpfs")


_SETTLE_SECONDS = {}


def settle_seconds(folder):
    device = os.stat(folder).st_dev
    if device not in _SETTLE_SECONDS:
        found = subprocess.run(["stat", "-f", "-c", "%T", str(folder)], capture_output=True, text=True)
        _SETTLE_SECONDS[device] = 0.25 if found.stdout.strip() in KERNEL_CLOCK_FILE_SYSTEMS else 2.5
    return _SETTLE_SECONDS[device]


def wait_until_settled(folder, seconds=None):
    """Waits until a folder's last change is older than `seconds` (by default five times the
    name layer's own wait on this file system), so a run finds it as a board's upload folder is
    between uploads (the name layer reads a folder changed a moment ago again at each use)."""
    if seconds is None:
        seconds = settle_seconds(folder)
    age = time.time() - Path(folder).stat().st_mtime
    if age < seconds:
        time.sleep(seconds - age)


def put_back(restorables, folder):
    """Puts a folder's uploads back as they were before a run, syncs, and waits until the folder
    has settled."""
    for r in restorables:
        r.restore()
    sync_all()
    wait_until_settled(folder)


# ---------------------------------------------------------------------------------------------
# Reporting

def fmt_ms(ms):
    if ms >= 1000:
        return f"{ms / 1000:.2f} s"
    if ms >= 100:
        return f"{ms:.0f} ms"
    if ms >= 10:
        return f"{ms:.1f} ms"
    return f"{ms:.2f} ms"


def fmt_us(ms):
    return f"{ms * 1000:,.0f} us"


def fmt_bytes(n):
    for unit, size in (("GB", GB), ("MB", MB), ("KB", KB)):
        if n >= size:
            return f"{n / size:.1f} {unit}" if n < 100 * size else f"{n / size:.0f} {unit}"
    return f"{int(n)} B"


def fmt_ratio(x):
    if x >= 100:
        return f"{x:.0f}x"
    return f"{x:.1f}x"


def table(headers, rows, out=sys.stdout):
    widths = [max(len(str(h)), *(len(str(r[i])) for r in rows)) for i, h in enumerate(headers)]
    line = "| " + " | ".join(str(h).ljust(w) for h, w in zip(headers, widths)) + " |"
    print(line, file=out)
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|", file=out)
    for r in rows:
        print("| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |", file=out)
    out.flush()


def verdict(ok):
    return "met" if ok else "NOT met"


def machine():
    cpu = "?"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    fs = subprocess.run(["df", "-T", str(SCRATCH)], capture_output=True, text=True).stdout.split("\n")
    fs_type = fs[1].split()[1] if len(fs) > 1 and fs[1] else "?"
    load = os.getloadavg()[0]
    return (f"{cpu}, {os.cpu_count()} cores, {mem / 2**30:.0f} GiB RAM, "
            f"Linux {platform.release()}, scratch on {fs_type}; load average {load:.1f}"
            + (" (busy: other work shares the machine, figures will scatter)" if load > 2 else ""))


def note(text):
    print(text, flush=True)


def save_results(section, data):
    """Also keeps the figures as JSON beside the scratch folder, for the docs."""
    out = SCRATCH / f"results-{section}.json"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(data, indent=2))


# ---------------------------------------------------------------------------------------------
# Fair comparisons: every round runs each contender once, in an order shuffled afresh

class Contender:
    """One way of doing the job: prepare() puts its files back (not timed), job() returns the
    Measure of one timed run, check() looks at what the untimed first run left."""

    def __init__(self, name, prepare, job, check=lambda: None):
        self.name, self.prepare, self.job, self.check = name, prepare, job, check


def interleaved(contenders, rounds, rng, warmup=1, label=""):
    """warmup + rounds rounds; in each, every contender runs once, in an order shuffled with rng.
    The warm-up round is checked and not kept. Returns {name: [Measure per round]}."""
    kept = {c.name: [] for c in contenders}
    for r in range(warmup + rounds):
        order = list(contenders)
        rng.shuffle(order)
        for c in order:
            c.prepare()
            m = c.job()
            if m.status != 0:
                raise RuntimeError(f"{label}: {c.name} failed with status {m.status}")
            if r < warmup:
                c.check()
            else:
                kept[c.name].append(m)
        note(f"    {label}: round {r + 1 - warmup if r >= warmup else 'warm-up'}: "
             + ", ".join(c.name for c in order))
    return kept


def quartiles(values):
    v = sorted(values)
    if len(v) < 4:
        return v[0], v[-1]
    q = statistics.quantiles(v, n=4, method="inclusive")
    return q[0], q[2]


class Spread:
    """Median, extremes and interquartile range of some figures."""

    def __init__(self, values):
        self.values = list(values)
        self.median = statistics.median(self.values)
        self.min, self.max = min(self.values), max(self.values)
        self.q1, self.q3 = quartiles(self.values)

    def text(self, fmt):
        """"8.58 ms (8.12-9.40)": the median with its unit, the range in the same unit."""
        median = fmt(self.median)
        number, _, unit = median.partition(" ")
        scale = {"s": 1000, "ms": 1, "us": 1e-3}.get(unit, 1)
        digits = len(number.partition(".")[2])
        low, high = (f"{v / scale:,.{digits}f}" for v in (self.min, self.max))
        return f"{median} ({low}-{high})"

    def as_dict(self):
        return dict(median=self.median, min=self.min, max=self.max, q1=self.q1, q3=self.q3,
                    values=self.values)


def times_ms(measures, per=1):
    return Spread(m.ms / per for m in measures)


def ratios(a, b):
    """Round by round: a's time over b's in the same round."""
    return Spread(x.ns / y.ns for x, y in zip(a, b))


def fmt_x(x):
    if x < 0.1:
        return f"{x:.3f}x"
    if x >= 100:
        return f"{x:.0f}x"
    if x >= 10:
        return f"{x:.1f}x"
    return f"{x:.2f}x"


def ratio_text(spread):
    return f"{fmt_x(spread.median)} ({fmt_x(spread.min)}-{fmt_x(spread.max)})"


class WorkCopy:
    """The archive that the contenders take turns on, and its pristine twin. Before each timed
    run it is made the pristine archive again: by putting back its bytes from the old central
    directory on, its size, date and mode where a contender changed it in place (same inode),
    by a fresh copy where a contender wrote a new file; then it is synced and read whole."""

    def __init__(self, pristine, path):
        self.pristine, self.path = Path(pristine), Path(path)
        self.fresh()

    def fresh(self):
        if self.path.exists() or self.path.is_symlink():
            self.path.chmod(0o644)
            self.path.unlink()
        copy_file(self.pristine, self.path, sync=True)
        self.inode = self.path.stat().st_ino
        self.restorable = Restorable(self.path)

    def restore(self):
        try:
            same = self.path.stat().st_ino == self.inode
        except FileNotFoundError:
            same = False
        if same:
            self.restorable.restore(sync=True)
        else:
            self.fresh()
            warm(self.path)


def write_markdown(section, text):
    """The section's tables as markdown, for docs/PERFORMANCE.md."""
    out = SCRATCH / f"tables-{section}.md"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(text)
    return out


def md_table(headers, rows):
    lines = ["| " + " | ".join(str(h) for h in headers) + " |",
             "| " + " | ".join("---" for _ in headers) + " |"]
    lines += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(lines) + "\n"


def tool(name, static=False):
    """bench/lib/NAME.c built into the scratch folder's tools (again when the source is newer)."""
    source = Path(__file__).resolve().parent / f"{name}.c"
    program = SCRATCH / "tools" / name
    if not program.exists() or source.stat().st_mtime > program.stat().st_mtime:
        program.parent.mkdir(parents=True, exist_ok=True)
        libraries = ["-lzip"] if name == "libzip_stamp" else []
        subprocess.run(["cc", "-O2", "-Wall"] + (["-static"] if static else [])
                       + ["-o", str(program), str(source)] + libraries, check=True)
    return program


def peak_kib(argv, **kwargs):
    """(peak KiB of the largest process of the command, the launcher's own peak: the floor)."""
    out = SCRATCH / "tools" / "peak.out"
    m = spawn([tool("peak", static=True), out] + list(argv), **kwargs)
    if m.status != 0:
        raise RuntimeError(f"{argv[0]} failed with status {m.status} under the peak launcher")
    child, floor = (int(x) for x in out.read_text().split())
    return child, floor
