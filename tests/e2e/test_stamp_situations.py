"""A stamp interrupted or disturbed between its commands, by a kill, another node, the sysop, an
uploader, a backup tool or the disk: one row per situation. Each row ends with every archive
untouched or stamped exactly once (or, where the upload was deleted, gone and not made again),
nothing left in any folder of any node, and one more run of every node changing nothing.

The run's lines go through the board's own COMSPEC (nodes.py's stepper), which lets a row act
between them; the rows with a failing disk run the bundled interpreter under strace instead, one
call on one file made to fail with EIO."""
import os
import re
import unittest
import zipfile
from dataclasses import dataclass
from typing import Callable

from nodes import Nodes, stamp_state, strace_works


def after_banner(output):
    """What a run said after its banner, as text."""
    return "\n".join(output.decode("cp850").split("\r\n")[10:])


SAVED_COMMENT = (b"\x1b[1;32m\xc9\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xbb\r\n"
                 b"\xba \x1b[36mTULVEXA BBS\x1b[32m \xba  new number: +33 1 98 76 54 32, "
                 b"open day and night\r\n\xc8\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xbc\x1b[0m\r\n")
ADD_LINE = re.compile(r"^pkzip -k D:\\UPLOAD\\A\.ZIP [A-Z0-9]{8}\.TXT > nul$")
COMMENT_LINE = "pkzip -k D:\\UPLOAD\\A.ZIP -z "


def the_comment(line):
    return line.startswith(COMMENT_LINE)


def the_add(line):
    return ADD_LINE.match(line) is not None


@dataclass
class Row:
    situation: str
    act: Callable            # act(test, nodes): the situation, through the first run(s)
    then: tuple = (1, 2)     # the nodes that run to their end afterwards, in turn
    uploads: tuple = ("A.ZIP",)
    gone: tuple = ()         # uploads that must be gone at the end
    reference_archive: bool = False
    traced: bool = False     # the row makes a call fail under strace
    today: str = ""          # why the row fails on today's code, when it does


# ---------------------------------------------------------------------------------------------
# Situations

def kill_between_add_and_comment(test, nodes):
    def act(when, line, status, run):
        if when == "before" and the_comment(line):
            run.kill()
            return "skip"
    code, _ = nodes.stepped(1, act)
    test.assertEqual(code, -9)


def killed_then_made_read_only(test, nodes):
    kill_between_add_and_comment(test, nodes)
    os.chmod(nodes.upload / "A.ZIP", 0o444)


def comment_saved_mid_run(test, nodes):
    def act(when, line, status, run):
        if when == "before" and the_comment(line):
            nodes.comment.write_bytes(SAVED_COMMENT)
    nodes.stepped(1, act)


def at_the_comment(put, put_back, through_next_run):
    """Something done to A.ZIP just before its comment's line, undone once that line ran, or
    only after the rest of that run and one more run of the same node."""
    def situation(test, nodes):
        path = nodes.upload / "A.ZIP"

        def act(when, line, status, run):
            if the_comment(line) and (when == "before" or not through_next_run):
                (put if when == "before" else put_back)(nodes, path)
        nodes.stepped(1, act)
        if through_next_run:
            nodes.run(1)
            put_back(nodes, path)
    return situation


def moved_away(nodes, path):
    os.rename(path, nodes.away / "A.ZIP")


def moved_back(nodes, path):
    os.rename(nodes.away / "A.ZIP", path)


def swap_in(make):
    def put(nodes, path):
        moved_away(nodes, path)
        make(nodes, path)
    return put


def swap_out(remove):
    def put_back(nodes, path):
        remove(path)
        moved_back(nodes, path)
    return put_back


def second_name(nodes, path):
    os.link(path, nodes.away / "A.BAK")


def second_name_gone(nodes, path):
    (nodes.away / "A.BAK").unlink()


def re_upload_over_it(test, nodes):
    def act(when, line, status, run):
        if when == "before" and the_comment(line):
            incoming = nodes.upload / ".in.A.ZIP"
            with zipfile.ZipFile(incoming, "w") as archive:
                archive.writestr("NEWER.TXT", b"the uploader's second try\r\n" * 20)
            nodes.originals["A.ZIP"] = (incoming.read_bytes(),
                                        {"NEWER.TXT": b"the uploader's second try\r\n" * 20})
            os.rename(incoming, nodes.upload / "A.ZIP")
    nodes.stepped(1, act)


def deleted_before(which):
    def situation(test, nodes):
        def act(when, line, status, run):
            if when == "before" and which(line):
                (nodes.upload / "A.ZIP").unlink()
        nodes.stepped(1, act)
    return situation


def eio_on_the_look(call):
    """The look after the comment fails with EIO: its open, or its read of the archive's last bytes.
    The look is the last open and the last read of the archive in a run without the fault. The
    look decides nothing then, and the run goes on: B.ZIP is stamped by the same run."""
    def situation(test, nodes):
        trial = Nodes()
        try:
            trial.uploads("A.ZIP", "B.ZIP")
            calls = [c for c in trial.trace(1, [trial.upload / "A.ZIP"], [call])
                     if c.split()[1].startswith(call + "(")]
        finally:
            trial.cleanup()
        # The read of the last 79 bytes, which hold the 77 of the window.
        test.assertRegex(calls[-1], r", 79, \d+\) = 79$" if call == "pread64" else r"\) = \d+$")
        _, out = nodes.traced(1, nodes.upload / "A.ZIP", call, len(calls))
        next_one = stamp_state(nodes.upload / "B.ZIP", *nodes.originals["B.ZIP"])
        return lambda: test.assertEqual(next_one, "stamped once", after_banner(out))
    return situation


def eio_on_journal_step(step):
    """The run journal's first write of `step` (2 member being added, 3 comment being set, 4
    done) for the first archive fails with EIO; the run then goes on to B.ZIP."""
    def situation(test, nodes):
        trial = Nodes()
        try:
            trial.uploads("A.ZIP", "B.ZIP")
            calls = trial.trace(1, [trial.work(1) / ".tulvexa-run"], ["pwrite64"],
                                hex_strings=True)
            calls = [c for c in calls if "pwrite64(" in c]
        finally:
            trial.cleanup()

        def step_of(call):
            written = bytes.fromhex(call.split('"', 2)[1].replace("\\x", ""))
            return written[16] if written.startswith(b"TVXRUN01") else None
        when = next(i for i, call in enumerate(calls) if step_of(call) == step) + 1
        code, out = nodes.traced(1, nodes.work(1) / ".tulvexa-run", "pwrite64", when)
        # A step that is not synced may be lost anyway: losing it never stops the run.
        return lambda: test.assertEqual(code, 0, after_banner(out))
    return situation


ROWS = [
    Row("node 1 killed between the add and the comment, node 2 runs",
        kill_between_add_and_comment, then=(2, 1)),
    Row("node 1 killed between the add and the comment, the archive made read-only meanwhile, "
        "node 1 runs again", killed_then_made_read_only, then=(1, 2)),
    Row("the comment file saved mid-run", comment_saved_mid_run, then=(),
        uploads=("A.ZIP", "B.ZIP"), reference_archive=True),
    Row("EIO on the open of the look after the comment", eio_on_the_look("openat"),
        traced=True, uploads=("A.ZIP", "B.ZIP"), then=(2, 1)),
    Row("EIO on the read of the look after the comment", eio_on_the_look("pread64"),
        traced=True, uploads=("A.ZIP", "B.ZIP"), then=(2, 1)),
    Row("a re-upload renamed over the archive between the add and the comment",
        re_upload_over_it, then=(1, 2)),
    Row("the upload deleted before the add", deleted_before(the_add), gone=("A.ZIP",)),
    Row("the upload deleted before the comment", deleted_before(the_comment), gone=("A.ZIP",)),
    *(Row(f"{what} at the comment, {until}", at_the_comment(put, put_back, through))
      for what, put, put_back in (
          ("a hard link made", second_name, second_name_gone),
          ("a symbolic link swapped in",
           swap_in(lambda nodes, path: os.symlink(nodes.away / "A.ZIP", path)),
           swap_out(lambda path: path.unlink())),
          ("a folder swapped in", swap_in(lambda nodes, path: path.mkdir()),
           swap_out(lambda path: path.rmdir())),
          ("a FIFO swapped in", swap_in(lambda nodes, path: os.mkfifo(path)),
           swap_out(lambda path: path.unlink())),
          ("the archive moved away", moved_away, moved_back))
      for until, through in (("undone after its line", False),
                             ("undone after one more run", True))),
    Row("EIO on the run journal's step 'member being added'", eio_on_journal_step(2),
        traced=True, then=(2, 1), uploads=("A.ZIP", "B.ZIP")),
    Row("EIO on the run journal's step 'comment being set'", eio_on_journal_step(3),
        traced=True, then=(2, 1), uploads=("A.ZIP", "B.ZIP")),
    Row("EIO on the run journal's step 'done'", eio_on_journal_step(4),
        traced=True, then=(2, 1), uploads=("A.ZIP", "B.ZIP")),
]


class StampSituations(unittest.TestCase):
    def judging(self, row, judged):
        """A row marked as failing today may fail only in its judgement of the board: an error
        of the situation's own making (a board, a trace, a step) stays an error."""
        outcome = getattr(self, "_outcome", None)
        if row.today and hasattr(outcome, "expecting_failure"):
            outcome.expecting_failure = judged

    def check(self, row):
        self.judging(row, False)
        nodes = Nodes(reference_archive=row.reference_archive)
        self.addCleanup(nodes.cleanup)
        nodes.uploads(*row.uploads)
        # A situation may hand back a check of its own run, made once the board is judged.
        own_check = row.act(self, nodes)
        said = []
        for n in row.then:
            code, out = nodes.run(n)
            said.append(f"node {n} exit {code}:\n" + after_banner(out))
        why = "\n".join(said)
        self.judging(row, True)
        for name in row.uploads:
            original, members = nodes.originals[name]
            state = stamp_state(nodes.upload / name, original, members)
            if name in row.gone:
                self.assertEqual(state, "gone", why)
            else:
                self.assertIn(state, ("untouched", "stamped once"), f"{name}\n{why}")
        self.assertEqual(nodes.left([n for n in row.uploads if n not in row.gone]), [], why)
        before = nodes.snapshot()
        for n in range(1, len(nodes.nodes) + 1):
            self.judging(row, False)
            nodes.run(n)
            self.judging(row, True)
        self.assertEqual(nodes.snapshot(), before, "a further run changed the board")
        if own_check:
            own_check()


def slug(text):
    return re.sub(r"[^a-z0-9]+", "_", text.lower()).strip("_")


STRACE = strace_works()
for _row in ROWS:
    def _test(self, row=_row):
        self.check(row)
    _test.__doc__ = _row.situation
    if _row.today:
        _test = unittest.expectedFailure(_test)
    if _row.traced:
        _test = unittest.skipUnless(STRACE, "strace is missing or may not trace here")(_test)
    setattr(StampSituations, "test_" + slug(_row.situation), _test)


if __name__ == "__main__":
    unittest.main()
