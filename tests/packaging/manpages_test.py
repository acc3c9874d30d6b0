#!/usr/bin/env python3
"""The man pages and the tool's own help agree: for each command the man
page (docs/man/tavren-COMMAND.1.scd) defines the options and exit statuses
that "tavren help COMMAND" lists, no more and no fewer; every command the
tool lists has a page and is named in tavren(1); and the pages the build
made render without a groff warning.

usage: manpages_test.py BUILD_DIR SOURCE_DIR
"""
import os
import re
import subprocess
import sys

build, source = sys.argv[1], sys.argv[2]
tool = os.path.join(build, "bin", "tavren")
env = {k: v for k, v in os.environ.items() if k not in ("TAVREN_MODULES", "TAVREN_CATALOGS")}
failures = []


def run(*words):
    return subprocess.run([tool, *words], capture_output=True, text=True, env=env, timeout=60)


def help_options(text):
    """Option names at the start of the usage's definition lines."""
    names = set()
    for line in text.splitlines():
        m = re.match(r"^ {2,}(-.*?)(?: {2,}|$)", line)
        if not m:
            continue
        for part in m.group(1).split(","):
            word = part.strip().split(" ")[0]
            if re.fullmatch(r"--?[A-Za-z][A-Za-z-]*", word):
                names.add(word)
    return names


def help_statuses(text):
    """The numbers of the usage's "exit status" list."""
    statuses, on = set(), False
    for line in text.splitlines():
        if re.match(r"^exit status", line):
            on = True
            continue
        if on and not line.strip():
            if statuses:
                break
            continue
        if on and not line.startswith(" "):
            break
        m = re.match(r"^ {2}(\d+)(?:-(\d+))?\s", line) if on else None
        if m:
            statuses.add(m.group(0).strip())
    return {s for s in statuses}


def section(scd, name):
    m = re.search(r"^# " + name + r"\n(.*?)(?=^# |\Z)", scd, re.S | re.M)
    return m.group(1) if m else ""


def page_options(scd):
    names = set()
    for line in section(scd, "OPTIONS").splitlines():
        if line.startswith("*-"):
            names.update(re.findall(r"\*(--?[A-Za-z][A-Za-z-]*)\*", line))
    return names


def page_statuses(scd):
    found = set()
    for line in section(scd, "EXIT STATUS").splitlines():
        m = re.fullmatch(r"\*(\d+)\*(?:-\*(\d+)\*)?", line.strip())
        if m:
            found.add(m.group(1) + ("-" + m.group(2) if m.group(2) else ""))
    return found


listing = run("--help")
commands = re.findall(r"^  ([a-z]+)  ", listing.stdout, re.M)
if len(commands) < 4:
    failures.append("tavren --help lists too few commands: %r" % listing.stdout)
main_page = open(os.path.join(source, "docs/man/tavren.1.scd")).read()
for command in commands:
    path = os.path.join(source, "docs/man", "tavren-%s.1.scd" % command)
    if not os.path.exists(path):
        failures.append("no man page for %s (%s)" % (command, path))
        continue
    if "*%s*" % command not in section(main_page, "DESCRIPTION"):
        failures.append("tavren(1) does not name %s" % command)
    scd = open(path).read()
    usage = run("help", command).stdout
    ours, theirs = page_options(scd), help_options(usage)
    if ours != theirs:
        failures.append("%s: options only in the man page %s, only in its help %s"
                        % (command, sorted(ours - theirs), sorted(theirs - ours)))
    ours, theirs = page_statuses(scd), help_statuses(usage)
    if ours != theirs:
        failures.append("%s: exit statuses only in the man page %s, only in its help %s"
                        % (command, sorted(ours - theirs), sorted(theirs - ours)))

for page in ["tavren.1"] + ["tavren-%s.1" % c for c in commands]:
    roff = os.path.join(build, "share/man/man1", page)
    if not os.path.exists(roff):
        failures.append("the build made no %s" % roff)
        continue
    text = open(roff).read()
    if "@" in re.sub(r"\S+@\S+\.\S+", "", text):
        failures.append("%s holds an unfilled @...@ placeholder" % page)
    r = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", roff], capture_output=True, text=True)
    if r.returncode != 0 or r.stderr.strip():
        failures.append("%s: groff warns: %s" % (page, r.stderr.strip()))

for f in failures:
    print("FAIL: " + f)
if failures:
    sys.exit(1)
print("man pages: %d commands agree with their help" % len(commands))
