#!/usr/bin/env python3
"""ansible-test sanity over the collection, offline.

Usage: sanity_test.py SOURCE_DIR

ansible-test runs most of its sanity tests in virtual environments of its
own, one a test, that it fills from PyPI with pinned versions of the test's
packages; it reuses an environment it finds made. CI has no PyPI, so this
test makes those environments beforehand from Debian's packages (a venv
with the system's site packages, at the path ansible-test computes for it)
and ansible-test then runs its own checks in them, with Debian's versions
of pylint, pycodestyle, yamllint and voluptuous instead of the pinned ones.
Nothing is downloaded: pip is kept from any index.

The collection is copied to a scratch folder first (ansible-test writes its
results beside the collection), and HOME points there, so the environments
and results of parallel runs never meet. Every sanity test must pass or be
skipped by ansible-test for having nothing to check in the collection
(changelog: no changelogs/; pslint: no PowerShell; shellcheck: no shell
scripts); a test that cannot run is a failure. Last, yamllint checks the
example playbooks beside the collection.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

from fleet_test import interpreter_of

COLLECTION = os.path.join("contrib", "ansible", "ansible_collections", "tavren", "portal")

# The sanity tests whose environments ansible-test fills from PyPI, with the
# Debian packages that provide what each needs (installed by
# scripts/install-deps.sh). The import test's environment for plugins is made
# with ansible-test's "minimize" flag, which changes its path.
ENVIRONMENTS = {
    "ansible-doc": ("python3-jinja2", "python3-yaml", "python3-packaging"),
    "import": ("python3-yaml",),
    "import.plugin": ("python3-jinja2", "python3-yaml"),
    "pep8": ("python3-pycodestyle",),
    "pylint": ("pylint", "python3-yaml"),
    "runtime-metadata": ("python3-yaml", "python3-voluptuous"),
    "validate-modules": ("python3-jinja2", "python3-yaml", "python3-voluptuous"),
    "yamllint": ("yamllint",),
}

# Run by ansible-test's own interpreter: makes each environment where
# ansible-test looks for it and marks it made.
SEED = r"""
import json, os, subprocess, sys
os.chdir(sys.argv[1])
from ansible_test._internal.host_configs import NativePythonConfig
from ansible_test._internal.python_requirements import collect_requirements
from ansible_test._internal.commands.sanity import hash_pip_commands
version = '%d.%d' % sys.version_info[:2]
python = NativePythonConfig(version=version, path=sys.executable)
try:
    import yaml
    libyaml = bool(getattr(yaml, '__with_libyaml__', False))
except ImportError:
    libyaml = None
for name in sys.argv[2:]:
    commands = collect_requirements(python=python, controller=True, virtualenv=False, command=None, ansible=False,
                                    cryptography=False, coverage=False, minimize=name.startswith('import.'),
                                    sanity=name)
    if not commands:
        continue
    path = os.path.expanduser('~/.ansible/test/venv/sanity.%s/%s/%s' % (name, version, hash_pip_commands(commands)))
    subprocess.run([sys.executable, '-m', 'venv', '--system-site-packages', '--without-pip', path], check=True)
    with open(os.path.join(path, 'meta.install.json'), 'w') as f:
        json.dump([c.serialize() for c in commands], f, indent=4)
    with open(os.path.join(path, 'meta.yaml.json'), 'w') as f:
        json.dump(libyaml, f)
    open(os.path.join(path, 'marker.txt'), 'w').close()
    print(path)
"""


def missing_packages():
    wanted = sorted({p for packages in ENVIRONMENTS.values() for p in packages})
    run = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${Status}\n"] + wanted,
                         capture_output=True, text=True)
    installed = {line.split()[0] for line in run.stdout.splitlines() if line.endswith("install ok installed")}
    return [p for p in wanted if p not in installed]


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    source_dir = os.path.abspath(sys.argv[1])
    ansible_test = shutil.which("ansible-test")
    if ansible_test is None:
        print("FAIL: ansible-test is missing: install Debian's ansible-core (scripts/install-deps.sh)")
        return 1
    missing = missing_packages()
    if missing:
        print("FAIL: the sanity tests need Debian's %s (scripts/install-deps.sh)" % " ".join(missing))
        return 1
    python = interpreter_of(ansible_test)
    version = subprocess.run([python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                             capture_output=True, text=True, check=True).stdout.strip()

    scratch = tempfile.mkdtemp(prefix="sanity.")
    try:
        collection = os.path.join(scratch, "ansible_collections", "tavren", "portal")
        shutil.copytree(os.path.join(source_dir, COLLECTION), collection,
                        ignore=shutil.ignore_patterns("output", "__pycache__", "*.pyc"))
        environment = dict(os.environ)
        for name in list(environment):
            if name.startswith(("ANSIBLE_", "PIP_", "PYTHON", "VIRTUAL_ENV")):
                del environment[name]
        home = os.path.join(scratch, "home")
        os.makedirs(home)
        environment.update(HOME=home, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
                           TMPDIR=os.path.join(scratch, "tmp"))
        os.makedirs(environment["TMPDIR"])

        seed = subprocess.run([python, "-c", SEED, collection] + sorted(ENVIRONMENTS), cwd=collection,
                              env=environment, capture_output=True, text=True)
        if seed.returncode != 0:
            print("FAIL: the sanity environments could not be made:\n" + seed.stdout + seed.stderr)
            return 1

        run = subprocess.run([ansible_test, "sanity", "--python", version, "--python-interpreter", python,
                              "--color", "no"],
                             cwd=collection, env=environment, capture_output=True, text=True, timeout=800)
        output = run.stdout + run.stderr
        print(output)
        tests = re.findall(r'^Running sanity test "([^"]+)"', output, re.M)
        if run.returncode != 0 or not tests:
            print("FAIL: ansible-test sanity exited with status %d" % run.returncode)
            return 1
        # A test that ansible-test could not prepare is reported and skipped:
        # here that is a failure, since it checked nothing.
        for line in output.splitlines():
            if re.search(r"Skipping sanity test .*(could not be found|missing virtual environment|libyaml)", line) \
                    or "Download failed" in line or "does not have pip" in line:
                print("FAIL: " + line)
                return 1
        # The example playbooks lie outside the collection: yamllint checks
        # them as ansible-test's yamllint checks the collection's files.
        examples = os.path.join(source_dir, "contrib", "ansible", "examples")
        lint = subprocess.run(["yamllint", "-s", "-d", "{extends: default, rules: {line-length: {max: 160}}}",
                               examples], capture_output=True, text=True)
        if lint.returncode != 0:
            print("FAIL: yamllint finds faults in the example playbooks:\n" + lint.stdout + lint.stderr)
            return 1
        print("ansible-test sanity: %d tests passed on Python %s (%s); the example playbooks pass yamllint"
              % (len(tests), version, python))
        return 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
