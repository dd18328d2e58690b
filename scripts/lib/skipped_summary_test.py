"""The test summary: skipped tests counted per reason after a pass, and the missing fixture
archives said before one, with the number of tests that read them."""
import contextlib
import io
import os
import tempfile
import unittest
from pathlib import Path
from unittest import mock

import skipped_summary

REPORT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="Linux" tests="4" skipped="3">
  <testcase name="A.One" status="run"><system-out>ok</system-out></testcase>
  <testcase name="B.Two" status="run"><skipped message=""/>
    <system-out>b.cpp:3: Skipped
fixtures not found (TULVEXA_FIXTURES)
</system-out></testcase>
  <testcase name="B.Three" status="run"><skipped message=""/>
    <system-out>b.cpp:9: Skipped
fixtures not found (TULVEXA_FIXTURES)
</system-out></testcase>
  <testcase name="e2e.x" status="run"><skipped message="tmux is not installed"/></testcase>
</testsuite>
"""


class Summary(unittest.TestCase):
    def printed(self, call, *arguments):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            call(*arguments)
        return out.getvalue()

    def test_skips_are_counted_per_reason_most_first(self):
        with tempfile.NamedTemporaryFile("w", suffix=".xml", delete=False) as report:
            report.write(REPORT)
        self.addCleanup(os.unlink, report.name)
        self.assertEqual(self.printed(skipped_summary.main, report.name),
                         "2 tests skipped: fixtures not found (TULVEXA_FIXTURES)\n"
                         "1 test skipped: tmux is not installed\n")

    def test_missing_fixtures_are_said_with_the_number_of_tests_that_read_them(self):
        with tempfile.TemporaryDirectory() as scratch:
            # A ctest that lists the tests labelled "fixtures" as ctest -N does.
            ctest = Path(scratch) / "ctest"
            ctest.write_text("#!/bin/sh\n[ \"$3 $4 $5\" = \"-N -L fixtures\" ] || exit 1\n"
                             "printf 'Test project %s\\n  Test #1: F.A\\n\\nTotal Tests: 166\\n' \"$2\"\n")
            ctest.chmod(0o755)
            with mock.patch.dict(os.environ, {"PATH": f"{scratch}:{os.environ['PATH']}"}):
                missing = self.printed(skipped_summary.before, "build", Path(scratch) / "none")
                present = self.printed(skipped_summary.before, "build", Path(scratch))
        self.assertEqual(missing, f"The fixture archives ({scratch}/none) are missing: 166 tests "
                                  "that read them will be skipped.\n")
        self.assertEqual(present, "")


if __name__ == "__main__":
    unittest.main()
