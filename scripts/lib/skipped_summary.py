"""Counts the skipped tests of a ctest JUnit report per reason: one line per reason."""
import collections
import sys
import xml.etree.ElementTree as ElementTree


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


if __name__ == "__main__":
    main(sys.argv[1])
