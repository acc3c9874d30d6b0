#!/usr/bin/env python3
"""Names every skipped test of a CTest JUnit report with its reason.

    scripts/skipped.py REPORT.xml [ALLOWLIST]

Prints one line per skipped test. With CI=true in the environment, a skipped
test that the allow-list does not name fails the run (exit 1): in CI a skip
means a check that did not happen, so it must be an accepted one. The
allow-list holds one test name (or fnmatch pattern) per line, each followed
by " # " and the reason it may be skipped there.
"""
import fnmatch
import os
import re
import sys
import xml.etree.ElementTree as ET


def reason_of(case):
    out = case.find("system-out")
    text = out.text if out is not None and out.text else ""
    # GoogleTest prints "FILE:LINE: Skipped" and the message on the lines after.
    m = re.search(r": Skipped\n(.*?)\n\[  SKIPPED \]", text, re.S)
    if m and m.group(1).strip():
        return " ".join(m.group(1).split())
    skipped = case.find("skipped")
    return skipped.get("message", "no reason given") if skipped is not None else "no reason given"


def load_allowlist(path):
    patterns = []
    if path and os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                name = line.split("#", 1)[0].strip()
                if name:
                    patterns.append(name)
    return patterns


def main():
    report = sys.argv[1]
    allowed = load_allowlist(sys.argv[2] if len(sys.argv) > 2 else None)
    skipped = [c for c in ET.parse(report).getroot().iter("testcase") if c.get("status") == "notrun"]
    strict = os.environ.get("CI") == "true"
    refused = []
    for case in skipped:
        name = case.get("name")
        ok = any(fnmatch.fnmatchcase(name, p) for p in allowed)
        mark = "allowed" if ok else ("NOT ALLOWED" if strict else "skipped")
        print("skipped: %s: %s [%s]" % (name, reason_of(case), mark))
        if not ok:
            refused.append(name)
    print("skipped: %d test(s)" % len(skipped))
    if strict and refused:
        print("skipped: under CI=true these skips are not in %s: %s" % (sys.argv[2], ", ".join(refused)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
