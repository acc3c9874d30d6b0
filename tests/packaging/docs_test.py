#!/usr/bin/env python3
"""Every test the documentation points at exists: each "-R PATTERN" of a
ctest command line (also one wrapped onto the next line) and each test name (SuiteTest.Case, or a suite such as
ConcurrencyTest written as code) in README.md and docs/**/*.md matches at
least one test of the build (ctest -N), so a copied command never runs
nothing and passes.

usage: docs_test.py BUILD_DIR SOURCE_DIR
"""
import glob
import os
import re
import subprocess
import sys

build, source = sys.argv[1], sys.argv[2]
listing = subprocess.run(["ctest", "-N"], cwd=build, capture_output=True, text=True, timeout=300)
tests = re.findall(r"^\s*Test\s+#\d+: (\S+)", listing.stdout, re.M)
if len(tests) < 10:
    print("FAIL: ctest -N in %s lists %d tests:\n%s" % (build, len(tests), listing.stdout + listing.stderr))
    sys.exit(1)

documents = [os.path.join(source, "README.md")] + sorted(
    glob.glob(os.path.join(source, "docs", "**", "*.md"), recursive=True))
failures, checked = [], 0
for path in documents:
    text = open(path, encoding="utf-8").read()
    where = os.path.relpath(path, source)
    for m in re.finditer(r"(?<![\w-])-R\s+(?:'([^']*)'|\"([^\"]*)\"|([^\s`'\"]+))", text):
        # Only a ctest command's -R (cp -R is no test pattern): "ctest"
        # earlier on the line, or on the line a wrapped command began on.
        start = text.rfind("\n", 0, m.start()) + 1
        previous = text.rfind("\n", 0, max(start - 1, 0)) + 1
        if "ctest" not in text[start:m.start()] and "ctest" not in text[previous:start]:
            continue
        pattern = next(g for g in m.groups() if g is not None)
        line = text.count("\n", 0, m.start()) + 1
        checked += 1
        try:
            rx = re.compile(pattern)
        except re.error as e:
            failures.append("%s:%d: -R '%s' is no regular expression (%s)" % (where, line, pattern, e))
            continue
        if not any(rx.search(t) for t in tests):
            failures.append("%s:%d: -R '%s' matches no test" % (where, line, pattern))
        for part in pattern.split("|"):
            if part and not any(re.search(part, t) for t in tests):
                failures.append("%s:%d: '%s' of -R '%s' matches no test" % (where, line, part, pattern))
    # Test names written as code: `SuiteTest.Case` or `SuiteTest`.
    for m in re.finditer(r"`([A-Z][A-Za-z0-9]*Test(?:\.[A-Za-z0-9_/*]+)?)`", text):
        name = m.group(1)
        line = text.count("\n", 0, m.start()) + 1
        checked += 1
        prefix = name.rstrip("*")
        if not any(t == prefix or t.startswith(prefix + ".") or t.startswith(prefix) and name.endswith("*")
                   or re.search(r"(^|/)" + re.escape(prefix) + r"(\.|/|$)", t) for t in tests):
            failures.append("%s:%d: the test %s does not exist" % (where, line, name))

for f in failures:
    print("FAIL: " + f)
if failures:
    sys.exit(1)
print("docs: %d test references, each matches a test" % checked)
