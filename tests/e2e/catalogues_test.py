#!/usr/bin/python3
"""The installed message catalogues: one number, one meaning.

Installs the build to a scratch prefix and reads every catalogue there:
- a number is three digits and E or I, and its digits occur once per
  catalogue (309E and 309I may not both exist);
- a number in several catalogues has the same letter and the same text in
  each, the catalogue's own command name aside;
- each number lies in a range docs/messages.md gives its catalogue, or is
  one of a range's messages shared with the same text;
- docs/messages.md lists every number with exactly the catalogues that hold
  it, and no number that none holds.

usage: catalogues_test.py BUILD_DIR SOURCE_DIR
"""
import glob
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def folded(text):
    return re.sub(r"\s+", " ", text).strip()


def catalogue_name(path):
    """The name docs/messages.md uses: the command, or the file's stem."""
    stem = os.path.basename(path)[: -len(".xml")]
    m = re.fullmatch(r"rvb(.+)Err", stem)
    return m.group(1) if m else stem


def read_catalogues(folder):
    catalogues = {}
    for path in sorted(glob.glob(os.path.join(folder, "*.xml"))):
        name = catalogue_name(path)
        root = ET.parse(path).getroot()
        messages = {}
        for m in root.iter("message"):
            number = m.get("number", "")
            check(re.fullmatch(r"[0-9]{3}[EI]", number) is not None, f"{name}: malformed number {number!r}")
            digits = number[:3]
            check(digits not in messages, f"{name}: {digits} occurs twice ({messages.get(digits, ('',))[0]} and {number})")
            # The command's own name stands for itself in shared texts.
            text = folded("".join(m.itertext())).replace(name, "<command>")
            messages.setdefault(digits, (number, text))
        catalogues[name] = messages
    return catalogues


def read_doc(path):
    """(ranges, numbers): ranges as [(low, high, {catalogues})], numbers as
    {number: {catalogues}}, from the tables of docs/messages.md."""
    ranges = []
    numbers = {}
    section = ""
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("## "):
                section = line[3:].strip()
                continue
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) < 2:
                continue
            names = {n.strip() for n in cells[1].split(",")}
            if section == "Ranges":
                m = re.fullmatch(r"([0-9]{3})-([0-9]{3})", cells[0])
                if m:
                    ranges.append((int(m.group(1)), int(m.group(2)), names))
            elif section == "Every number" and re.fullmatch(r"[0-9]{3}[EI]", cells[0]):
                check(cells[0] not in numbers, f"docs/messages.md lists {cells[0]} twice")
                numbers[cells[0]] = names
    return ranges, numbers


def main():
    build_dir, source_dir = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="tavren-catalogues.") as prefix:
        subprocess.run(["cmake", "--install", build_dir, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
        catalogues = read_catalogues(os.path.join(prefix, "share", "tavren", "catalogs"))
    check(len(catalogues) >= 5, f"only {sorted(catalogues)} installed")
    ranges, documented = read_doc(os.path.join(source_dir, "docs", "messages.md"))
    check(len(ranges) > 0, "docs/messages.md has no range table")

    holders = {}  # digits -> [(catalogue, number, text)]
    for name, messages in catalogues.items():
        for digits, (number, text) in messages.items():
            holders.setdefault(digits, []).append((name, number, text))

    for digits, held in sorted(holders.items()):
        first_name, first_number, first_text = held[0]
        for name, number, text in held[1:]:
            check(number == first_number, f"{digits} is {first_number} in {first_name} but {number} in {name}")
            check(text == first_text, f"{number} means two things: in {first_name} {first_text!r}, in {name} {text!r}")
        names = {h[0] for h in held}
        owners = [r for r in ranges if r[0] <= int(digits) <= r[1]]
        check(any(names & r[2] for r in owners),
              f"{first_number} ({', '.join(sorted(names))}) is outside every range docs/messages.md gives those catalogues")
        check(documented.get(first_number) == names,
              f"docs/messages.md: {first_number} should be listed for {', '.join(sorted(names))}, "
              f"not {', '.join(sorted(documented.get(first_number, {'nothing'})))}")
    for number in sorted(set(documented) - {h[0][1] for h in holders.values()}):
        check(False, f"docs/messages.md lists {number}, which no installed catalogue holds")

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
