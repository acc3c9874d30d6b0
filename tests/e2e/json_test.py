#!/usr/bin/python3
"""Every command's --json against docs/json.schema.json.

Runs the built tavren in each mode of each command on a scratch
installation (SQLite's ODBC driver stands in for a database) and checks
each object with Debian's python3-jsonschema, and what the schema cannot
say: one line of ASCII on standard output, the outcome's number and text
among the run's messages, the cause lines before the outcome, no password
anywhere, and a name that is not UTF-8 given back byte for byte.

usage: json_test.py BUILD_DIR SOURCE_DIR
"""
import base64
import json
import os
import subprocess
import sys
import tempfile

import jsonschema

PASSWORD = "s3cretPW"
BAD_NAME = b"bad\xff\xfe"

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def main():
    build_dir, source_dir = sys.argv[1], sys.argv[2]
    tool = os.path.join(build_dir, "bin", "tavren")
    with open(os.path.join(source_dir, "docs", "json.schema.json"), encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)

    with tempfile.TemporaryDirectory(prefix="tavren-json.") as scratch:
        home = os.path.join(scratch, "home")
        bare = os.path.join(scratch, "bare")  # a file without ZEL_ODBC_DSN_LIST
        for d in (home, bare):
            os.makedirs(os.path.join(d, "config"))
        ini = os.path.join(home, "config", "vx.ini")
        with open(ini, "w") as f:
            f.write("ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3 DSUSER4\n")
        with open(os.path.join(bare, "config", "vx.ini"), "w") as f:
            f.write("PORT=1\n")
        with open(os.path.join(scratch, "odbcinst.ini"), "w") as f:
            f.write("[SQLite3]\nDriver=libsqlite3odbc.so\n")
        with open(os.path.join(scratch, "odbc.ini"), "w") as f:
            f.write("[lite]\nDriver=SQLite3\nDatabase=%s\n" % os.path.join(scratch, "lite.db"))
        env = dict(os.environ)
        env.update({
            "TAVREN_KEYSTORE": os.path.join(scratch, "keys"),
            "TAVREN_CATALOGS": os.path.join(build_dir, "share", "tavren", "catalogs"),
            "TAVREN_MODULES": os.path.join(build_dir, "lib", "tavren", "modules"),
            "ODBCINI": os.path.join(scratch, "odbc.ini"),
            "ODBCSYSINI": scratch,
        })
        env.pop("TAVRENHOME", None)

        cps, lpd, tpd, rpk = ("configureportalserver", "listportaldatasources", "testportaldatasource",
                              "rotateportalkey")
        d = ["-d", home]
        # (what, command, words, input, status, the messages' numbers in order)
        runs = [
            ("add", cps, d + ["-s", "lite", "-p", "UID=amy", "PWD=" + PASSWORD, "-f"], "", 0, "013I"),
            ("add, not UTF-8", cps, d + ["-s", BAD_NAME, "-p", "UID=bob", "-f"], "", 0, "013I"),
            ("add, dry run", cps, d + ["-s", "gone", "-p", "UID=x", "PWD=" + PASSWORD, "--dry-run"], "", 0, "061I"),
            ("update, asked", cps, d + ["-s", "lite", "-p", "UID=ann"], "y\n", 0, "012I 010I"),
            ("update, declined", cps, d + ["-s", "lite", "-p", "UID=zed"], "n\n", 0, "012I"),
            ("update, no answer", cps, d + ["-s", "lite", "-p", "UID=zed"], "what\n", 5, "012I 016E 050E"),
            ("update with a backup", cps, d + ["-s", "lite", "-p", "DATABASE=x", "-f", "--backup"], "", 0,
             "010I 063I"),
            ("nothing to change", cps, d + ["-s", "lite", "-p", "DATABASE=x", "-f"], "", 0, "022I"),
            ("view", cps, d + ["-s", "lite", "-v"], "", 0, ""),
            ("remove, dry run", cps, d + ["-s", "lite", "-r", "--dry-run"], "", 0, "060I"),
            ("remove what is not there", cps, d + ["-s", "none", "-r", "-f"], "", 4, "008E"),
            ("option error", cps, d + ["-s", "lite"], "", 1, "002E"),
            ("no list", cps, ["-d", bare, "-s", "x", "-p", "UID=1", "-f"], "", 8, "051E 099E"),
            ("list", lpd, d, "", 0, "100I"),
            ("list, no list", lpd, ["-d", bare], "", 8, "051E"),
            ("list, option error", lpd, ["-x"], "", 1, "400E"),
            ("test one", tpd, d + ["-s", "lite"], "", 0, "201I"),
            ("test all", tpd, d + ["--all"], "", 9, "201I 204E 209I"),
            ("test, not defined", tpd, d + ["-s", "none"], "", 4, "205E"),
            ("rotate, declined", rpk, d, "n\n", 0, "300I 307I"),
            ("rotate with a backup", rpk, d + ["-f", "--backup"], "", 0, "302I 310I 063I 313I"),
        ]
        outcomes = {}
        for what, command, words, stdin, status, numbers in runs:
            argv = [tool, command] + words + ["--json"]
            r = subprocess.run(argv, input=stdin.encode(), capture_output=True, env=env, timeout=120)
            label = "%s (%s)" % (what, command)
            out = r.stdout
            check(r.returncode == status, "%s: status %d, expected %d: %r" % (label, r.returncode, status, r.stderr))
            check(PASSWORD.encode() not in out + r.stderr, "%s: the password is in the output" % label)
            check(out.endswith(b"\n") and out.count(b"\n") == 1, "%s: not one line: %r" % (label, out))
            check(all(b < 0x80 for b in out), "%s: not ASCII: %r" % (label, out))
            try:
                obj = json.loads(out)
            except ValueError as e:
                check(False, "%s: no JSON (%s): %r" % (label, e, out))
                continue
            for error in validator.iter_errors(obj):
                check(False, "%s: %s at %s" % (label, error.message, "/".join(str(p) for p in error.absolute_path)))
            check(obj.get("command") == command, "%s: command %r" % (label, obj.get("command")))
            got = " ".join(m["number"] for m in obj.get("messages", []))
            check(got == numbers, "%s: messages %r, expected %r" % (label, got, numbers))
            for m in obj.get("messages", []):
                check(m["text"].startswith(m["number"] + " "), "%s: %r does not start with its number" % (label, m))
            if obj.get("number") is not None:
                outcome = {"number": obj["number"], "text": obj["message"]}
                check(any(m["number"] == outcome["number"] and m["text"] == outcome["text"]
                          for m in obj.get("messages", [])), "%s: the outcome is not among the messages" % label)
            outcomes[what] = obj

        # The name that is not UTF-8: U+00XX characters beside the exact bytes.
        bad = outcomes.get("add, not UTF-8", {})
        check(bad.get("datasource") == BAD_NAME.decode("latin-1"), "not UTF-8: datasource %r" % bad.get("datasource"))
        check(base64.b64decode(bad.get("datasource_bytes", "")) == BAD_NAME,
              "not UTF-8: datasource_bytes %r" % bad.get("datasource_bytes"))
        listed = [e for e in outcomes.get("list", {}).get("entries", []) if e.get("datasource_bytes")]
        check([base64.b64decode(e["datasource_bytes"]) for e in listed] == [BAD_NAME],
              "not UTF-8: the listing does not give the name back: %r" % listed)
        # The pairs of an update, masked as the definitions are.
        update = outcomes.get("update, asked", {})
        check(update.get("before_pairs") == [{"key": "DSN", "value": "lite"}, {"key": "UID", "value": "amy"},
                                             {"key": "PWD", "value": "*"}],
              "update: before_pairs %r" % update.get("before_pairs"))
        check(update.get("changed") is True and outcomes.get("update, declined", {}).get("changed") is False,
              "update: changed is not what the commit did")
        check(outcomes.get("update, declined", {}).get("number") is None, "declined: an outcome number")

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
