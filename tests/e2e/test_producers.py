"""Uploads as a board really receives them, made at test time by the tools that make them: Info-ZIP
zip in its several ways, 7-Zip, Python, bsdtar writing to a pipe, lrzsz's XMODEM and YMODEM through
socat, Go's archive/zip, npm's yazl, Java's jar, advzip, zipalign and apksigner. Each is put in
one upload folder and the board is run over it twice. Each row is held to its outcome:

- stamped: read afterwards by every reader that read it before (unzip -t, 7z t, Python's zipfile,
  bsdtar, libzip with its consistency checks), every byte before its old central directory kept
  (a self-extractor's stub or a split archive's marker included), its members the same, its date
  kept, ending with the comment (transfer padding dropped), and skipped by the second run;
- refused: with its reason in the log, byte for byte and date unchanged by both runs.

A producer that is not installed skips its rows, saying so."""
import os
import random
import re
import secrets
import shutil
import subprocess
import tempfile
import unittest
import warnings
import zipfile
from pathlib import Path

from board import BIN, COMMENT, LIBEXEC, Board

# npm's packages, Go's build cache and the libzip checker are kept under the build tree.
CACHE = Path(os.environ.get("TULVEXA_PRODUCER_CACHE", LIBEXEC.parents[1] / "producers"))
OLD_TIME = 946_684_800  # 2000-01-01
LOG_LINE = re.compile(r"^\S+ \[[0-9a-f]{8}\] (.*)$")
README = b"Read me first.\nThis archive came from a board.\n" * 8
ORDER = b"ORDER FORM\r\nName: ____\r\n" * 12


def missing_tools(*tools):
    return [tool for tool in tools if shutil.which(tool) is None]


def sh(command, cwd, timeout=120):
    subprocess.run(command, cwd=cwd, shell=True, check=True, timeout=timeout,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# ---- the producers: each makes the archive `out` of the files in `src` ----------------------

def info_zip(*options):
    files = "README.TXT ORDER.FRM GAME/DATA.BIN"
    return lambda src, out: sh(f"zip -q {' '.join(options)} {out} {files}", src)


def info_zip_streamed(src, out):
    # Written to a pipe, zip cannot seek back: data descriptors follow the members.
    sh(f"zip -q - README.TXT ORDER.FRM GAME/DATA.BIN | cat > {out}", src)


def with_prefix(prefix, adjust):
    def make(src, out):
        info_zip()(src, out.with_suffix(".tmp"))
        out.write_bytes(prefix + out.with_suffix(".tmp").read_bytes())
        out.with_suffix(".tmp").unlink()
        if adjust:
            sh(f"zip -q -A {out}", src)
    return make


STUB = b"MZ\x90\x00\x03" + bytes(59) + b"This program unpacks the archive that follows it.\r\n$" * 4
SCRIPT = b"#!/bin/sh\n# Unpacks the archive that follows.\nexec unzip -o \"$0\"\nexit 0\n"


def info_zip_one_part(src, out):
    # A split archive that fits in one part starts with the spanning marker.
    sh(f"zip -q -s 1m {out} README.TXT ORDER.FRM GAME/DATA.BIN", src)


def info_zip_last_part(src, out):
    # The last part of a split archive of three, uploaded alone.
    (src / "BIG.BIN").write_bytes(random.Random(5).randbytes(150_000))
    folder = Path(tempfile.mkdtemp(dir=src.parent))
    sh(f"zip -q -s 64k {folder}/SPLIT.ZIP BIG.BIN", src)
    shutil.copy(folder / "SPLIT.ZIP", out)


def seven_zip(src, out):
    sh(f"7zz a -tzip -bso0 -bsp0 {out} README.TXT ORDER.FRM GAME", src)


def python_zip(src, out):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for name in ("README.TXT", "ORDER.FRM", "GAME/DATA.BIN"):
            archive.write(src / name, name)
        archive.comment = b"Uploaded by a caller"


def python_streamed(src, out):
    # A stream that cannot seek: data descriptors, as web uploads often come.
    class Unseekable:
        def __init__(self, target):
            self.target = target

        def write(self, b):
            return self.target.write(b)

        def flush(self):
            pass

    with open(out, "wb") as target:
        with zipfile.ZipFile(Unseekable(target), "w", zipfile.ZIP_DEFLATED) as archive:
            for name in ("README.TXT", "ORDER.FRM", "GAME/DATA.BIN"):
                archive.writestr(name, (src / name).read_bytes())


def python_duplicates(src, out):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with zipfile.ZipFile(out, "w") as archive:
            archive.writestr("README.TXT", b"one")
            archive.writestr("README.TXT", b"two")


def bsdtar_pipe(src, out):
    # bsdtar fills its last 10240-byte record with zero bytes.
    sh(f"bsdtar --format zip -cf - README.TXT ORDER.FRM GAME | cat > {out}", src)


def transfer(send, receive):
    """An archive of Info-ZIP zip sent by lrzsz's `send` and received by `receive`, through socat,
    into an empty folder."""
    def make(src, out):
        sent = src.parent / "SENT.ZIP"
        sent.unlink(missing_ok=True)
        info_zip()(src, sent)
        folder = Path(tempfile.mkdtemp(dir=src.parent))
        sh(f"socat EXEC:'{send} {sent}' EXEC:'{receive}'", folder, timeout=60)
        (received,) = list(folder.iterdir())
        shutil.copy(received, out)
    return make


GO_PROGRAM = """package main

import (
	"archive/zip"
	"os"
)

// A self-extractor: the stub, then an archive whose offsets count the stub.
func main() {
	out, _ := os.Create(os.Args[1])
	stub := []byte("#!/bin/sh\\nexec unzip -o \\"$0\\"\\n")
	out.Write(stub)
	w := zip.NewWriter(out)
	w.SetOffset(int64(len(stub)))
	for _, name := range os.Args[2:] {
		data, _ := os.ReadFile(name)
		f, _ := w.Create(name)
		f.Write(data)
	}
	w.SetComment("made by Go")
	w.Close()
	out.Close()
}
"""


def go_set_offset(src, out):
    program = CACHE / "go" / "sfx.go"
    program.parent.mkdir(parents=True, exist_ok=True)
    program.write_text(GO_PROGRAM)
    env = dict(os.environ, GOCACHE=str(CACHE / "go" / "cache"), GO111MODULE="off",
               GOPATH=str(CACHE / "go" / "path"))
    subprocess.run(["go", "run", str(program), str(out), "README.TXT", "ORDER.FRM",
                    "GAME/DATA.BIN"], cwd=src, env=env, check=True, timeout=300)


YAZL_PROGRAM = """const yazl = require(process.argv[2]);
const fs = require('fs');
const zip = new yazl.ZipFile();
zip.addFile('README.TXT', 'README.TXT');
zip.addBuffer(fs.readFileSync('ORDER.FRM'), 'ORDER.FRM', {mtime: new Date(2000, 0, 1)});
zip.addReadStream(fs.createReadStream('GAME/DATA.BIN'), 'GAME/DATA.BIN');
zip.outputStream.pipe(fs.createWriteStream(process.argv[3]));
zip.end();
"""


def npm_module(name):
    """The npm package `name`, installed once into the cache; a reason when it cannot be."""
    folder = CACHE / "npm"
    module = folder / "node_modules" / name
    if module.is_dir():
        return module, None
    if shutil.which("npm") is None:
        return None, "npm is not installed"
    folder.mkdir(parents=True, exist_ok=True)
    done = subprocess.run(["npm", "install", "--prefix", str(folder), "--no-audit", "--no-fund",
                           name], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    if done.returncode != 0 or not module.is_dir():
        return None, f"npm install {name} failed: {done.stdout.decode(errors='replace')[-200:]}"
    return module, None


def yazl(src, out):
    module, _ = npm_module("yazl")
    program = CACHE / "npm" / "make.js"
    program.write_text(YAZL_PROGRAM)
    subprocess.run(["node", str(program), str(module), str(out)], cwd=src, check=True, timeout=60)


def jar(src, out):
    sh(f"jar cf {out} README.TXT ORDER.FRM GAME", src)


def advzip(src, out):
    sh(f"advzip -q -a -4 {out} README.TXT ORDER.FRM GAME/DATA.BIN", src)


def zipalign(src, out):
    # Aligns stored data with padding in the local headers' extra fields alone.
    info_zip("-0")(src, out.with_suffix(".tmp"))
    sh(f"zipalign 4 {out.with_suffix('.tmp')} {out}", src)
    out.with_suffix(".tmp").unlink()


def apk_signed(src, out):
    # Signed as Android signs a package, with a key made for the test and thrown away.
    password = secrets.token_hex(12)
    keys = Path(tempfile.mkdtemp(dir=src.parent)) / "test.jks"
    sh(f"keytool -genkeypair -keystore {keys} -storepass {password} -keypass {password} -alias t "
       f"-keyalg RSA -dname CN=test -validity 2", src)
    zipalign(src, out.with_suffix(".aligned"))
    sh(f"apksigner sign --ks {keys} --ks-pass pass:{password} --min-sdk-version 24 "
       f"--out {out} {out.with_suffix('.aligned')}", src, timeout=300)
    out.with_suffix(".aligned").unlink()
    shutil.rmtree(keys.parent)


def text_mode(src, out):
    # An ASCII-mode transfer: every LF became CR LF.
    info_zip("-0")(src, out)
    out.write_bytes(out.read_bytes().replace(b"\n", b"\r\n"))


def cut_short(src, out):
    info_zip()(src, out)
    out.write_bytes(out.read_bytes()[:-60])


def junk_after(src, out):
    info_zip()(src, out)
    out.write_bytes(out.read_bytes() + b"\r\nUploaded with a note after the archive.\r\n")


STAMPED = None  # a row's reason when the archive is to be stamped

# (what, the tools it needs, how it is made, STAMPED or the words of the refusal)
ROWS = [
    ("Info-ZIP zip", ["zip"], info_zip(), STAMPED),
    ("Info-ZIP zip -0 (stored)", ["zip"], info_zip("-0"), STAMPED),
    ("Info-ZIP zip -fd (data descriptors)", ["zip"], info_zip("-fd"), STAMPED),
    ("Info-ZIP zip -fz (ZIP64 records)", ["zip"], info_zip("-fz"), STAMPED),
    ("Info-ZIP zip to a pipe", ["zip"], info_zip_streamed, STAMPED),
    ("Info-ZIP zip -s, one part (spanning marker)", ["zip"], info_zip_one_part, STAMPED),
    ("a self-extractor's stub, zip -A", ["zip"], with_prefix(STUB, True), STAMPED),
    ("a shell script with the archive appended, zip -A", ["zip"], with_prefix(SCRIPT, True),
     STAMPED),
    ("7-Zip", ["7zz"], seven_zip, STAMPED),
    ("Python zipfile", [], python_zip, STAMPED),
    ("Python zipfile to a stream (data descriptors)", [], python_streamed, STAMPED),
    ("bsdtar to a pipe (zero padding)", ["bsdtar"], bsdtar_pipe, STAMPED),
    ("XMODEM (lrzsz sx, rx: Ctrl-Z padding)", ["zip", "socat", "sx", "rx"],
     transfer("sx -q", "rx -q RECEIVED.ZIP"), STAMPED),
    ("XMODEM-1K (lrzsz sx -k, rx: Ctrl-Z padding)", ["zip", "socat", "sx", "rx"],
     transfer("sx -k -q", "rx -q RECEIVED.ZIP"), STAMPED),
    ("YMODEM batch (lrzsz sb, rb)", ["zip", "socat", "sb", "rb"], transfer("sb -q", "rb -q"),
     STAMPED),
    ("Go archive/zip with SetOffset", ["go"], go_set_offset, STAMPED),
    ("yazl (npm)", ["node"], yazl, STAMPED),
    ("Java jar", ["jar"], jar, STAMPED),
    ("advzip", ["advzip"], advzip, STAMPED),
    ("zipalign", ["zip", "zipalign"], zipalign, STAMPED),
    ("apksigner (an APK signing block)", ["zip", "zipalign", "keytool", "apksigner"], apk_signed,
     "it holds an APK signing block, whose signature a stamp would break"),
    ("a stub prepended without zip -A", ["zip"], with_prefix(STUB, False),
     f"its offsets are off by {len(STUB)} bytes (a prefix added without adjusting them)"),
    ("the last part of a split archive, alone", ["zip"], info_zip_last_part,
     "the archive spans several disks"),
    ("Python zipfile, two members of one name", [], python_duplicates,
     "another member has the same name"),
    ("a text-mode (ASCII) transfer", ["zip"], text_mode,
     "damaged by a text-mode (ASCII) transfer"),
    ("an upload cut short", ["zip"], cut_short, "it is cut short"),
    ("a note after the archive", ["zip"], junk_after,
     "the archive comment does not end where the file ends"),
]


# ---- the readers -----------------------------------------------------------------------------

LIBZIP_CHECKER = r"""#include <stdio.h>
#include <zip.h>
/* Opens the archive with libzip's consistency checks and reads every member. */
int main(int argc, char** argv) {
  int error = 0;
  zip_t* archive = zip_open(argv[1], ZIP_CHECKCONS | ZIP_RDONLY, &error);
  if (archive == NULL) {
    zip_error_t why;
    zip_error_init_with_code(&why, error);
    fprintf(stderr, "%s\n", zip_error_strerror(&why));
    return 1;
  }
  char buffer[65536];
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_file_t* member = zip_fopen_index(archive, (zip_uint64_t)i, 0);
    if (member == NULL) { fprintf(stderr, "%s\n", zip_strerror(archive)); return 1; }
    zip_int64_t got;
    while ((got = zip_fread(member, buffer, sizeof buffer)) > 0) {}
    if (got < 0) { fprintf(stderr, "%s\n", zip_file_strerror(member)); return 1; }
    zip_fclose(member);
  }
  zip_discard(archive);
  return 0;
}
"""


def libzip_checker():
    """The libzip checker, built once into the cache; None when it cannot be."""
    checker = CACHE / "libzip-check"
    if checker.exists():
        return checker
    if shutil.which("cc") is None or shutil.which("pkg-config") is None:
        return None
    CACHE.mkdir(parents=True, exist_ok=True)
    source = CACHE / "libzip-check.c"
    source.write_text(LIBZIP_CHECKER)
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libzip"], stdout=subprocess.PIPE)
    if flags.returncode != 0:
        return None
    built = subprocess.run(["cc", "-o", str(checker), str(source), *flags.stdout.decode().split()])
    return checker if built.returncode == 0 else None


def python_reads(path):
    try:
        with zipfile.ZipFile(path) as archive:
            return archive.testzip() is None
    except (zipfile.BadZipFile, OSError, ValueError, NotImplementedError):
        return False


def readers():
    """Each reader as a name and a test of a path that says whether it reads the archive whole."""
    def tool(*command):
        return lambda path: subprocess.run([*command, str(path)], stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL, timeout=120).returncode == 0
    found = {"Python's zipfile": python_reads}
    if shutil.which("unzip"):
        found["unzip -t"] = tool("unzip", "-t", "-qq")
    if shutil.which("7zz"):
        found["7z t"] = tool("7zz", "t", "-bso0", "-bsp0")
    if shutil.which("bsdtar"):
        found["bsdtar"] = lambda path: subprocess.run(
            ["bsdtar", "-xOf", str(path)], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, timeout=120).returncode == 0
    checker = libzip_checker()
    if checker:
        found["libzip (ZIP_CHECKCONS)"] = tool(str(checker))
    return found


def members(path):
    with zipfile.ZipFile(path) as archive:
        return {info.filename: archive.read(info) for info in archive.infolist()}


def directory_start(path):
    """Where the central directory lies in the file, as Python finds it."""
    with zipfile.ZipFile(path) as archive:
        return archive.start_dir


class Producers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BIN.exists():
            raise unittest.SkipTest(f"{BIN} is not built")
        cls.readers = readers()

    def setUp(self):
        self.board = Board()
        self.addCleanup(self.board.cleanup)
        self.src = self.board.root / "src"
        (self.src / "GAME").mkdir(parents=True)
        (self.src / "README.TXT").write_bytes(README)
        (self.src / "ORDER.FRM").write_bytes(ORDER)
        (self.src / "GAME/DATA.BIN").write_bytes(random.Random(3).randbytes(6000))
        self.log = self.board.root / "stamp.log"

    def run_board(self):
        done = subprocess.run([str(BIN), "--log", str(self.log), "--log-skips", "D:\\UPLOAD"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, cwd=self.board.work, env=self.board.env(),
                              timeout=600)
        self.assertIn(done.returncode, (0, 1), done.stderr)
        lines = self.log.read_bytes().decode("utf-8").split("\n")[:-1]
        self.log.unlink()
        outcomes = {}
        for line in lines:
            words = LOG_LINE.match(line).group(1)
            found = re.match(r"^(stamped|skipped|failed) \S+ \((\S+)\)(?:: (.*))?$", words)
            if found:
                outcomes[found.group(2)] = (found.group(1), found.group(3) or "")
        return outcomes

    def make_uploads(self):
        """The archives of the rows whose producers are here, by upload name; the rows skipped."""
        uploads = {}
        skipped = {}
        for number, (what, tools, make, reason) in enumerate(ROWS):
            missing = missing_tools(*tools)
            if make is yazl and not missing:
                _, why = npm_module("yazl")
                missing = [why] if why else []
            if missing:
                skipped[what] = f"not installed: {', '.join(missing)}"
                continue
            name = f"UP{number:02}.ZIP"
            path = self.board.upload / name
            try:
                make(self.src, path)
            except (subprocess.CalledProcessError, subprocess.TimeoutExpired, ValueError) as e:
                self.fail(f"{what}: the producer failed: {e}")
            os.utime(path, (OLD_TIME, OLD_TIME))
            uploads[name] = (what, reason, path.read_bytes())
        return uploads, skipped

    def test_every_producer_is_stamped_and_read_as_before_or_refused_unchanged(self):
        uploads, skipped = self.make_uploads()
        before = {}
        for name, (what, reason, _) in uploads.items():
            path = self.board.upload / name
            before[name] = {reader: reads(path) for reader, reads in self.readers.items()}
        first = self.run_board()
        second = self.run_board()

        for what, why in skipped.items():
            with self.subTest(what):
                self.skipTest(why)
        for name, (what, reason, original) in uploads.items():
            with self.subTest(what):
                path = self.board.upload / name
                now = path.read_bytes()
                self.assertEqual(int(path.stat().st_mtime), OLD_TIME)
                if reason is not STAMPED:
                    self.assertEqual(first.get(name, ("?",))[0], "failed", first.get(name))
                    self.assertIn(reason, first[name][1])
                    self.assertEqual(now, original)
                    self.assertEqual(second.get(name, ("?",))[0], "failed")
                    continue
                self.assertEqual(first.get(name), ("stamped", ""))
                self.assertEqual(second.get(name), ("skipped", ""))
                self.assertTrue(now.endswith(COMMENT), "the archive does not end with the comment")
                for reader, read_before in before[name].items():
                    if read_before:
                        self.assertTrue(self.readers[reader](path), f"{reader} no longer reads it")
                # Python's zipfile, which reads every upload of the table, tells where the old
                # directory began: every byte before it is kept, the prefix first.
                scratch = self.board.root / "original.zip"
                scratch.write_bytes(original)
                self.assertTrue(python_reads(scratch), "Python's zipfile reads the upload")
                old, new = members(scratch), members(path)
                self.assertEqual({k: new[k] for k in old}, old)
                self.assertEqual(len(new), len(old) + 1)
                start = directory_start(scratch)
                self.assertEqual(now[:start], original[:start], "bytes before the directory")

    def test_a_stamped_archive_sent_again_by_xmodem_is_skipped(self):
        missing = missing_tools("zip", "socat", "sx", "rx")
        if missing:
            self.skipTest(f"not installed: {', '.join(missing)}")
        info_zip()(self.src, self.board.upload / "FIRST.ZIP")
        self.assertEqual(self.run_board()["FIRST.ZIP"], ("stamped", ""))
        folder = Path(tempfile.mkdtemp(dir=self.board.root))
        sh(f"socat EXEC:'sx -q {self.board.upload / 'FIRST.ZIP'}' EXEC:'rx -q AGAIN.ZIP'", folder,
           timeout=60)
        again = (folder / "AGAIN.ZIP").read_bytes()
        self.assertNotEqual(again, (self.board.upload / "FIRST.ZIP").read_bytes(),
                            "XMODEM added no padding")
        (self.board.upload / "AGAIN.ZIP").write_bytes(again)
        outcomes = self.run_board()
        self.assertEqual(outcomes["AGAIN.ZIP"], ("skipped", ""))
        self.assertEqual((self.board.upload / "AGAIN.ZIP").read_bytes(), again)

        # Received that way, it serves as the reference archive too.
        (self.board.c / "PCB/MAIN/REF.ZIP").write_bytes(again)
        self.board.configure(b"C:\\PCB\\MAIN\\REF.ZIP\r\nc:\\ads\\promo.txt\r\n")
        info_zip("-0")(self.src, self.board.upload / "NEW.ZIP")
        outcomes = self.run_board()
        self.assertEqual(outcomes, {"FIRST.ZIP": ("skipped", ""), "AGAIN.ZIP": ("skipped", ""),
                                    "NEW.ZIP": ("stamped", "")})


if __name__ == "__main__":
    unittest.main()
