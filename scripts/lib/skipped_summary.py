"""Counts the skipped tests of a ctest JUnit report per reason: one line per reason.

With --before BUILD_DIR, before any test runs: says when the shared fixture archives are
missing, and how many tests (those labelled "fixtures") that skips."""
import collections
import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
FIXTURES = "libzip-regress"


def reason(case):
    # GoogleTest writes "file:line: Skipped", then the reason on the next line.
    lines = (case.findtext("system-out") or "").splitlines()
    for i, line in enumerate(lines[:-1]):
        if line.endswith(": Skipped") and lines[i + 1].strip():
            return lines[i + 1].strip()
    skipped = case.find("skipped")
    message = skipped.get("message", "") if skipped is not None else ""
    return message or "no reason given"


def main(path):
    counts = collections.Counter(
        reason(case) for case in ElementTree.parse(path).getroot().iter("testcase")
        if case.find("skipped") is not None or case.get("status") in ("notrun", "disabled"))
    if not counts:
        print("No test skipped.")
    for text, count in counts.most_common():
        print(f"{count} test{'s' if count != 1 else ''} skipped: {text}")


def before(build_dir, folder=REPO.parent / "shared/fixtures" / FIXTURES):
    """The fixtures where the build's tests look for them (tests/CMakeLists.txt)."""
    if folder.is_dir():
        return
    listed = subprocess.run(["ctest", "--test-dir", build_dir, "-N", "-L", "fixtures"],
                            capture_output=True, text=True).stdout
    found = re.search(r"^Total Tests: (\d+)$", listed, re.M)
    if not found:
        print(f"The fixture archives ({folder}) are missing: the tests that read them will be "
              "skipped.")
        return
    count = int(found.group(1))
    print(f"The fixture archives ({folder}) are missing: {count} test{'s' if count != 1 else ''} "
          "that read them will be skipped.")


if __name__ == "__main__":
    if sys.argv[1] == "--before":
        before(sys.argv[2])
    else:
        main(sys.argv[1])
