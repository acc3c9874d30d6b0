#!/usr/bin/env python3
"""Fleet test: the collection's playbook run by ansible-playbook (10 forks)
over 21 portal installations on this machine, 20 reached with the local
connection and one over SSH through an sshd this test starts on 127.0.0.1
(its own host key, a generated client key, stopped at the end whatever
happens). One installation keeps its keys outside its folder (the module's
keystore option).

Usage: fleet_test.py BUILD_DIR SOURCE_DIR

First ansible-doc must read the modules' documentation, and the module run
directly (as Ansible runs it, arguments in a file) must return no password:
not in what it reports of its arguments, not in a failure when the tool
cannot be executed, not when a password is given as a property, not in the
diff of a change to a hand-written definition (a table of them). Then runs,
in order, each checked on every host through the play recap and on every
file through an independent AES-256-GCM decryption:
  1. present (with --diff): changed everywhere, every file holds the entry,
     the diff shows it a property a line;
  2. the same again at -vvv: changed=0 everywhere;
  3. check mode with a new password (--check --diff): changed everywhere,
     every file and key byte-identical, no new file;
  4. the new password with one installation lacking ZEL_ODBC_DSN_LIST: that
     host fails alone, its message the cause and the outcome (051E; 099E),
     the others change;
  5. password "": the stored password deleted everywhere;
  6. absent: removed everywhere; 7. absent again: ok, changed=0.
Plays 1-7 run the tool through a wrapper that records each command line,
and a watcher reads /proc/*/cmdline throughout: no command line holds a
password. Last the fleet report: two PostgreSQL servers, a data source with
the right password and one with a wrong one on every host, the report
playbook's Markdown table checked row by row.
No output of any run holds a password. Missing ansible-playbook or sshd is a
failure, not a skip.
"""
import getpass
import glob
import hashlib
import json
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HOSTS = 21
SSH_HOST = "h21"
BROKEN_HOST = "h07"
# Its keys live outside the installation, in a folder the module is given.
KEYSTORE_HOST = "h05"
# Generated passwords hold ";", "=" and "}": the module passes them in
# ODBC's braced form, and the tool stores them so.
PASSWORD = "Fl33t;Pa=55}x"
NEW_PASSWORD = "N3wFl33t;Pa=55}y"
# Texts no output may hold: the passwords, and their distinctive core.
SECRETS = (PASSWORD, NEW_PASSWORD, "Fl33t")
PROPERTIES = [("UID", "portal_app"), ("DATABASE", "sales"), ("SERVER", "db1.example.com"),
              ("OPTIONS", "sslmode=require;connect_timeout=5")]


def braced(value):
    return "{" + value.replace("}", "}}") + "}" if any(c in value for c in ";={}") else value

# No blank lines: a rewrite drops them, and every other line stays as it is.
FIXTURE = (
    "# Portal server environment file\n"
    "PORTAL_HTTP_PORT=15200\n"
    "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3\n"
    'DSUSER1="DSN=inventory;SRV=db0.example.com"\n'
    "PORTAL_CACHE_SIZE=256\n"
)


class Failure(Exception):
    pass


def interpreter_of(program):
    """The interpreter of a script's #! line."""
    with open(program) as f:
        words = f.readline()[2:].split()
    return shutil.which(words[1]) if os.path.basename(words[0]) == "env" else words[0]


def check(condition, message):
    if not condition:
        raise Failure(message)


def host_names():
    return ["h%02d" % i for i in range(1, HOSTS + 1)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tree_state(folder):
    """Every file under folder with its bytes' hash and mode."""
    state = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            info = os.lstat(path)
            digest = ""
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            state[os.path.relpath(path, folder)] = (info.st_mode, digest)
    return state


class CmdlineWatcher(threading.Thread):
    """Reads /proc/*/cmdline of every process over and over, as any local
    user may, keeping each command line that names configureportalserver
    and this test's folder (other suites may run the same at the time)."""

    def __init__(self, folder):
        super().__init__(daemon=True)
        self.folder = folder.encode()
        self.seen = set()
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            for pid in os.listdir("/proc"):
                if not pid.isdigit():
                    continue
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        line = f.read()
                except OSError:
                    continue
                if b"configureportalserver" in line and self.folder in line:
                    self.seen.add(line.replace(b"\0", b" ").decode(errors="replace"))

    def stop(self):
        self.stopping.set()
        self.join()


class PgServer:
    """A PostgreSQL server in a scratch folder on 127.0.0.1 at a free port,
    password logins only (scram-sha-256), with one login role. As root (as
    in CI) it runs as Debian's postgres user, since the server refuses root.
    Stopped at once by stop()."""

    def __init__(self, role, password):
        versions = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"),
                          key=lambda p: int(p.split("/")[4]) if p.split("/")[4].isdigit() else 0)
        check(versions, "no PostgreSQL server under /usr/lib/postgresql: run scripts/install-deps.sh")
        self.bin = os.path.dirname(versions[-1])
        # Not under $TMPDIR: the server's user must reach the folder.
        self.folder = tempfile.mkdtemp(prefix="fleet-pg.", dir="/tmp")
        self.run_as = []
        if os.geteuid() == 0:
            user = pwd.getpwnam("postgres")
            os.chown(self.folder, user.pw_uid, user.pw_gid)
            self.run_as = ["/usr/sbin/runuser", "-u", "postgres", "--"]
        self.admin_password = "Adm1n-" + os.urandom(6).hex()
        self.running = False
        pwfile = os.path.join(self.folder, "pwfile")
        with open(pwfile, "w") as f:
            f.write(self.admin_password + "\n")
        os.chmod(pwfile, 0o644)
        self.program("initdb", "-D", self.data(), "-U", "admin", "--pwfile=" + pwfile,
                     "--auth=scram-sha-256", "--no-sync")
        os.unlink(pwfile)
        # The free port may be taken before the server binds it: try again.
        for _ in range(5):
            self.port = free_port()
            start = self.program("pg_ctl", "-D", self.data(), "-l", os.path.join(self.folder, "log"), "-w",
                                 "-t", "60", "-o", "-p %d -c listen_addresses=127.0.0.1 -k %s -c fsync=off"
                                 % (self.port, self.folder), "start", check_status=False)
            if start.returncode == 0:
                self.running = True
                break
        check(self.running, "the PostgreSQL server does not start: %s" % self.log())
        self.sql("CREATE ROLE %s LOGIN PASSWORD '%s'" % (role, password))

    def data(self):
        return os.path.join(self.folder, "data")

    def log(self):
        try:
            with open(os.path.join(self.folder, "log")) as f:
                return f.read()
        except OSError:
            return ""

    def program(self, name, *args, check_status=True):
        run = subprocess.run(self.run_as + [os.path.join(self.bin, name)] + list(args),
                             capture_output=True, text=True, timeout=120)
        check(run.returncode == 0 or not check_status, "%s failed: %s%s" % (name, run.stdout, run.stderr))
        return run

    def sql(self, statement):
        run = subprocess.run([os.path.join(self.bin, "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1",
                              "-p", str(self.port), "-U", "admin", "-d", "postgres", "-c", statement],
                             env=dict(os.environ, PGPASSWORD=self.admin_password, PGCONNECT_TIMEOUT="10"),
                             capture_output=True, text=True, timeout=60)
        check(run.returncode == 0, "psql failed: %s%s" % (run.stdout, run.stderr))

    def stop(self):
        if self.running:
            self.program("pg_ctl", "-D", self.data(), "-m", "immediate", "-w", "stop", check_status=False)
            self.running = False
        shutil.rmtree(self.folder, ignore_errors=True)


class Sshd:
    """An sshd on 127.0.0.1 at a free port that lets this user in with a key
    of its own."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, mode=0o700)
        self.host_key = os.path.join(folder, "host_key")
        self.client_key = os.path.join(folder, "client_key")
        for key in (self.host_key, self.client_key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        self.authorized = os.path.join(folder, "authorized_keys")
        shutil.copyfile(self.client_key + ".pub", self.authorized)
        os.chmod(self.authorized, 0o600)
        if os.geteuid() == 0:
            # sshd's privilege separation needs its empty folder.
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.log = None
        self.process = None

    def launch(self):
        # The free port may be taken by another test before sshd binds it:
        # then sshd ends at once saying so, and another port is tried.
        for _ in range(5):
            if self.start(free_port()):
                return
        raise Failure("sshd found no free port: %s" % self.log_text())

    def start(self, port):
        """Starts sshd on port; False when the port was taken meanwhile."""
        self.port = port
        self.known_hosts = os.path.join(self.folder, "known_hosts")
        with open(self.host_key + ".pub") as f, open(self.known_hosts, "w") as out:
            out.write("[127.0.0.1]:%d %s" % (port, f.read()))
        config = os.path.join(self.folder, "sshd_config")
        with open(config, "w") as f:
            f.write(
                "Port %d\nListenAddress 127.0.0.1\nHostKey %s\nPidFile %s\nAuthorizedKeysFile %s\n"
                "AllowUsers %s\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\nUsePAM no\nStrictModes no\n"
                "LogLevel ERROR\n"
                % (port, self.host_key, os.path.join(self.folder, "sshd.pid"), self.authorized, getpass.getuser())
            )
        sshd = shutil.which("sshd") or "/usr/sbin/sshd"
        if self.log is not None:
            self.log.close()
        self.log = open(os.path.join(self.folder, "sshd.log"), "w")
        self.process = subprocess.Popen([sshd, "-D", "-e", "-f", config], stderr=self.log)
        # Ready once it accepts connections; an sshd that dies is a failure,
        # unless its port was taken.
        for _ in range(200):
            if self.process.poll() is not None:
                log = self.log_text()
                check("Address already in use" in log, "sshd ended at once: %s" % log)
                return False
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return True
            except OSError:
                time.sleep(0.05)
        raise Failure("sshd does not accept connections on port %d" % port)

    def log_text(self):
        if self.log is None:
            return ""
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.log is not None:
            self.log.close()


class Fleet:
    def __init__(self, scratch, build_dir, source_dir, sshd):
        self.scratch = scratch
        self.tool = os.path.join(build_dir, "bin", "tavren")
        # The plays run the tool through a wrapper that records each run's
        # command line (a file a run, one word a line) and stays a moment
        # before it becomes the tool, so a watcher of /proc sees every run.
        # The driver manager's files for the connection tests.
        self.odbc = os.path.join(scratch, "odbc")
        os.makedirs(self.odbc)
        self.records = os.path.join(scratch, "records")
        os.makedirs(self.records)
        self.wrapper = os.path.join(scratch, "tavren")
        with open(self.wrapper, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$@\" > %s/run.$$\nsleep 0.2\nexec %s \"$@\"\n"
                    % (self.records, self.tool))
        os.chmod(self.wrapper, 0o755)
        self.source_dir = source_dir
        self.playbook = os.path.join(source_dir, "contrib", "ansible", "examples", "portal_datasources.yml")
        # The Python that Ansible itself runs on (its modules' library).
        self.module_python = interpreter_of(shutil.which("ansible-playbook"))
        self.installations = os.path.join(scratch, "installations")
        for host in host_names():
            config = os.path.join(self.home(host), "config")
            os.makedirs(config)
            with open(os.path.join(config, "vx.ini"), "w") as f:
                f.write(FIXTURE)
        self.inventory = os.path.join(scratch, "inventory.ini")
        with open(self.inventory, "w") as f:
            f.write("[portal_servers]\n")
            for host in host_names():
                if host == SSH_HOST:
                    f.write(
                        "%s portal_home=%s ansible_connection=ssh ansible_host=127.0.0.1 ansible_port=%d "
                        "ansible_user=%s ansible_ssh_private_key_file=%s "
                        "ansible_ssh_common_args='-o UserKnownHostsFile=%s -o StrictHostKeyChecking=yes "
                        "-o IdentitiesOnly=yes -o BatchMode=yes'\n"
                        % (host, self.home(host), sshd.port, getpass.getuser(), sshd.client_key, sshd.known_hosts)
                    )
                elif host == KEYSTORE_HOST:
                    f.write("%s portal_home=%s portal_keystore=%s ansible_connection=local\n"
                            % (host, self.home(host), self.keystore(host)))
                else:
                    f.write("%s portal_home=%s ansible_connection=local\n" % (host, self.home(host)))
            f.write("\n[portal_servers:vars]\nansible_python_interpreter=%s\ntavren_path=%s\n"
                    "portal_environment=%s\n"
                    % (sys.executable, self.wrapper,
                       json.dumps(dict(ODBCINI=os.path.join(self.odbc, "odbc.ini"), ODBCSYSINI=self.odbc))))
        self.environment = dict(os.environ)
        for name in ("TAVRENHOME", "TAVREN_KEYSTORE", "TAVREN_TRACE", "TAVREN_TRACE_FILE"):
            self.environment.pop(name, None)
        self.environment.update(
            ANSIBLE_COLLECTIONS_PATH=os.path.join(source_dir, "contrib", "ansible"),
            ANSIBLE_HOME=os.path.join(scratch, "ansible"),
            ANSIBLE_LOCAL_TEMP=os.path.join(scratch, "ansible", "tmp"),
            ANSIBLE_REMOTE_TEMP=os.path.join(scratch, "ansible", "remote-tmp"),
            ANSIBLE_SSH_CONTROL_PATH_DIR=os.path.join(scratch, "cp"),
            ANSIBLE_NOCOLOR="1",
            ANSIBLE_FORCE_COLOR="0",
            ANSIBLE_RETRY_FILES_ENABLED="0",
            ANSIBLE_PIPELINING="1",
            ANSIBLE_HOST_KEY_CHECKING="1",
            ANSIBLE_STDOUT_CALLBACK="default",
        )

    def home(self, host):
        return os.path.join(self.installations, host)

    def keystore(self, host):
        """The folder of the host's keys."""
        if host == KEYSTORE_HOST:
            return os.path.join(self.scratch, "keys-" + host)
        return os.path.join(self.home(host), "keyfiles")

    def ini(self, host):
        return os.path.join(self.home(host), "config", "vx.ini")

    def play(self, label, password, state="present", extra=()):
        """Runs the playbook; returns the recap by host, the whole output and
        the time taken. No output may hold a password."""
        vars_file = os.path.join(self.scratch, "vars.yml")
        with open(vars_file, "w") as f:
            f.write("sales_state: %s\nsales_password: %s\nsales_properties:\n" % (state, json.dumps(password)))
            for key, value in PROPERTIES:
                f.write("  %s: %s\n" % (key, json.dumps(value)))
        return self.run_playbook(label, self.playbook, ["-e", "@" + vars_file] + list(extra))

    def run_playbook(self, label, playbook, args, secrets=SECRETS, hosts=None):
        """Runs a playbook over the inventory (10 forks); returns the recap
        by host, the whole output and the time taken. No output may hold any
        of secrets, and the recap must name every host (and those given)."""
        command = ["ansible-playbook", "-i", self.inventory, "--forks", "10"] + list(args) + [playbook]
        started = time.monotonic()
        run = subprocess.run(command, cwd=self.scratch, env=self.environment, capture_output=True, text=True)
        elapsed = time.monotonic() - started
        output = run.stdout + run.stderr
        for secret in secrets:
            check(secret not in output, "%s: the output shows a password:\n%s" % (label, output))
        recap = {}
        for line in run.stdout.splitlines():
            m = re.match(r"^(\S+)\s*:\s*ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)", line)
            if m:
                recap[m.group(1)] = dict(ok=int(m.group(2)), changed=int(m.group(3)),
                                         unreachable=int(m.group(4)), failed=int(m.group(5)))
        check(sorted(recap) == sorted(hosts or host_names()),
              "%s: the recap lacks hosts (exit %d):\n%s" % (label, run.returncode, output))
        return recap, output, elapsed

    def recorded_runs(self):
        """The command lines the wrapper recorded since the last call, each
        a list of words without the program; the records are then cleared."""
        runs = []
        for name in sorted(os.listdir(self.records)):
            path = os.path.join(self.records, name)
            with open(path) as f:
                runs.append(f.read().split("\n")[:-1])
            os.unlink(path)
        return runs

    def expect_runs(self, label, password_on_stdin, extra=()):
        """One recorded run a host, none with a password word; with
        password_on_stdin each takes --password-stdin, and each holds the
        words extra."""
        runs = self.recorded_runs()
        check(len(runs) == HOSTS, "%s: %d runs of the tool recorded for %d hosts" % (label, len(runs), HOSTS))
        for words in runs:
            check(words[:1] == ["configureportalserver"], "%s: a recorded run is %r" % (label, words))
            check(("--password-stdin" in words) == password_on_stdin and all(w in words for w in extra),
                  "%s: a recorded run is %r" % (label, words))
            check(not any(re.match(r"(?i)\s*(pwd|password)\s*=.", w) for w in words),
                  "%s: a recorded run has a password word: %r" % (label, words))

    def run_module(self, module, args):
        """Runs a module of the collection directly with ansible's Python,
        its arguments in a file; returns its JSON result and whole output."""
        path = os.path.join(self.scratch, "args.json")
        with open(path, "w") as f:
            json.dump({"ANSIBLE_MODULE_ARGS": args}, f)
        environment = dict(self.environment, PYTHONPATH=os.path.join(self.source_dir, "contrib", "ansible"))
        run = subprocess.run([self.module_python, "-m", "ansible_collections.tavren.portal.plugins.modules." + module,
                              path], cwd=self.scratch, env=environment, capture_output=True, text=True)
        os.unlink(path)
        output = run.stdout + run.stderr
        try:
            return json.loads(run.stdout), output
        except ValueError:
            raise Failure("%s run directly printed no JSON result:\n%s" % (module, output))

    def expect(self, label, recap, output, changed, failed=()):
        for host in host_names():
            r = recap[host]
            want_failed = 1 if host in failed else 0
            want_changed = 0 if host in failed else changed
            check(r["unreachable"] == 0 and r["failed"] == want_failed and r["changed"] == want_changed,
                  "%s: host %s has %s, expected changed=%d failed=%d\n%s"
                  % (label, host, r, want_changed, want_failed, output))

    def decrypted(self, host):
        """The host's file with every encrypted value decrypted by a second
        implementation of the cipher."""
        with open(self.ini(host)) as f:
            lines = f.read().split("\n")
        texts = [line.split("=", 1)[1] for line in lines if "={AES" in line]
        plains = []
        if texts:
            decrypt = os.path.join(self.source_dir, "tests", "support", "gcm_decrypt.py")
            run = subprocess.run([sys.executable, decrypt, self.keystore(host)],
                                 input="\n".join(texts) + "\n", capture_output=True, text=True)
            check(run.returncode == 0, "%s: an entry does not decrypt: %s" % (host, run.stdout + run.stderr))
            plains = [bytes.fromhex(h).decode() if h != "-" else "" for h in run.stdout.split()]
        out = []
        for line in lines:
            if "={AES" in line:
                out.append(line.split("=", 1)[0] + "=" + plains.pop(0))
            else:
                out.append(line)
        return "\n".join(out)

    def expect_files(self, label, password, hosts, present=True):
        """Every host's file as the fixture with, when present, the sales
        entry holding PROPERTIES and the password (None: no password)."""
        expected = FIXTURE
        if present:
            pairs = ["DSN=sales"] + ["%s=%s" % (k, braced(v)) for k, v in PROPERTIES]
            if password is not None:
                pairs.append("PWD=" + braced(password))
            entry = 'DSUSER2="%s"\n' % ";".join(pairs)
            at = FIXTURE.index("PORTAL_CACHE_SIZE")
            expected = FIXTURE[:at] + entry + FIXTURE[at:]
        for host in hosts:
            got = self.decrypted(host)
            check(got == expected, "%s: %s holds\n%s\nexpected\n%s" % (label, host, got, expected))


# The report's two PostgreSQL servers: the orders data source is stored with
# its server's password, the billing one with a wrong one.
PG_ROLE = "portal"
ORDERS_PASSWORD = "0rders;Pw=" + os.urandom(4).hex()
BILLING_PASSWORD = "B1lling-" + os.urandom(4).hex()
BILLING_STORED = "Wr0ng;B1lling"
REPORT_SECRETS = SECRETS + (ORDERS_PASSWORD, BILLING_PASSWORD, BILLING_STORED, "0rders", "B1lling")

SETUP_PLAYBOOK = """---
- hosts: portal_servers
  gather_facts: false
  tasks:
    - name: Orders data source
      tavren.portal.portal_datasource:
        name: orders
        home: "{{ portal_home }}"
        keystore: "{{ portal_keystore | default(omit) }}"
        tavren: "{{ tavren_path }}"
        properties: {UID: %(role)s}
        password: "{{ orders_password }}"
    - name: Billing data source
      tavren.portal.portal_datasource:
        name: billing
        home: "{{ portal_home }}"
        keystore: "{{ portal_keystore | default(omit) }}"
        tavren: "{{ tavren_path }}"
        properties: {UID: %(role)s}
        password: "{{ billing_password }}"
""" % dict(role=PG_ROLE)


def report_rows(path):
    """The rows of the report's Markdown table, each a dict by column."""
    with open(path) as f:
        lines = [l for l in f.read().splitlines() if l.startswith("|")]
    check(len(lines) >= 2, "the report has no table:\n" + "\n".join(lines))
    cells = [[c.strip().replace("\\|", "|") for c in re.split(r"(?<!\\)\|", l)[1:-1]] for l in lines]
    header = cells[0]
    check(header == ["host", "data source", "entry", "state", "login", "database version", "time (ms)"],
          "the report's columns are %r" % header)
    return [dict(zip(header, row)) for row in cells[2:]]


def fleet_report(fleet):
    """The report playbook over the fleet with two PostgreSQL servers: each
    host's orders data source logs in, its billing one is refused (a wrong
    password), its inventory one is unknown to the driver manager, and the
    broken host is a failing row of its own; failing rows come first, and
    nothing is changed or shows a password."""
    servers = []
    try:
        servers.append(PgServer(PG_ROLE, ORDERS_PASSWORD))
        servers.append(PgServer(PG_ROLE, BILLING_PASSWORD))
        with open(os.path.join(fleet.odbc, "odbcinst.ini"), "w") as f:
            f.write("[PostgreSQL Unicode]\nDriver=psqlodbcw.so\n")
        with open(os.path.join(fleet.odbc, "odbc.ini"), "w") as f:
            for name, server in zip(("orders", "billing"), servers):
                f.write("[%s]\nDriver=PostgreSQL Unicode\nServername=127.0.0.1\nDatabase=postgres\nPort=%d\n"
                        % (name, server.port))
        setup = os.path.join(fleet.scratch, "setup.yml")
        with open(setup, "w") as f:
            f.write(SETUP_PLAYBOOK)
        passwords = os.path.join(fleet.scratch, "passwords.yml")
        with open(passwords, "w") as f:
            f.write("orders_password: %s\nbilling_password: %s\n"
                    % (json.dumps(ORDERS_PASSWORD), json.dumps(BILLING_STORED)))
        recap, output, _ = fleet.run_playbook("report setup", setup, ["-e", "@" + passwords], REPORT_SECRETS)
        fleet.expect("report setup", recap, output, changed=2)

        with open(fleet.ini(BROKEN_HOST)) as f:
            broken_original = f.read()
        with open(fleet.ini(BROKEN_HOST), "w") as f:
            f.write("".join(l for l in broken_original.splitlines(True) if not l.startswith("ZEL_ODBC_DSN_LIST=")))
        before = tree_state(fleet.installations)
        report = os.path.join(fleet.scratch, "report.md")
        playbook = os.path.join(fleet.source_dir, "contrib", "ansible", "examples", "portal_fleet_report.yml")
        recap, output, elapsed = fleet.run_playbook("report", playbook,
                                                    ["-e", "portal_report=" + report, "-e", "portal_test_timeout=5"],
                                                    REPORT_SECRETS, hosts=host_names() + ["localhost"])
        check(all(recap[h]["failed"] == 0 and recap[h]["unreachable"] == 0 and recap[h]["changed"] == 0
                  for h in host_names()) and recap["localhost"]["failed"] == 0,
              "report: a host failed or changed:\n" + output)
        check(tree_state(fleet.installations) == before, "report: an installation was changed")
        with open(fleet.ini(BROKEN_HOST), "w") as f:
            f.write(broken_original)
        with open(report) as f:
            text = f.read()
        for secret in REPORT_SECRETS:
            check(secret not in text, "the report shows a password:\n" + text)

        rows = report_rows(report)
        failing = [r["login"] != "connected" or r["state"] != "defined" for r in rows]
        check(failing == sorted(failing, reverse=True), "report: a failing row comes after a passing one:\n" + text)
        by_host = {}
        for r in rows:
            by_host.setdefault(r["host"], {})[r["data source"]] = r
        check(sorted(by_host) == host_names(), "report: the hosts are %s" % sorted(by_host))
        broken = list(by_host[BROKEN_HOST].values())
        check(len(broken) == 1 and broken[0]["state"] == "failed" and "ZEL_ODBC_DSN_LIST" in broken[0]["login"],
              "report: the broken host's rows are %r" % broken)
        for host in host_names():
            if host == BROKEN_HOST:
                continue
            got = by_host[host]
            check(sorted(got) == ["billing", "inventory", "orders"], "report: %s has the data sources %s" % (host, sorted(got)))
            orders, billing, inventory = got["orders"], got["billing"], got["inventory"]
            check(orders["login"] == "connected" and orders["database version"].startswith("PostgreSQL ")
                  and orders["time (ms)"].isdigit(), "report: %s's orders row is %r" % (host, orders))
            check(billing["login"].startswith("login refused") and billing["time (ms)"].isdigit(),
                  "report: %s's billing row is %r" % (host, billing))
            check(inventory["login"].startswith("could not connect (SQLSTATE IM002"),
                  "report: %s's inventory row is %r" % (host, inventory))
        check(re.search(r"^%d of %d rows failing,\nover %d hosts\.$" % (sum(failing), len(rows), HOSTS), text, re.M),
              "report: the summary line is missing or wrong:\n" + text)

        # The module in check mode reads the same and changes nothing.
        result, output = fleet.run_module("portal_datasource_info", dict(
            home=fleet.home("h01"), tavren=fleet.tool, test=False, _ansible_check_mode=True))
        check(not result.get("failed") and result.get("changed") is False
              and [e.get("datasource") for e in result["listing"]["entries"]] == ["inventory", "orders", "billing"],
              "info in check mode: %s" % output)
        fleet.recorded_runs()
        return text, elapsed
    finally:
        for server in servers:
            server.stop()


def task_result(output, host):
    """The result Ansible printed for host's failed task."""
    m = re.search(r"^fatal: \[%s\]: FAILED! => (\{.*?^\})$" % re.escape(host), output, re.M | re.S)
    if m is None:
        m = re.search(r"^fatal: \[%s\]: FAILED! => (\{.*\})$" % re.escape(host), output, re.M)
    check(m is not None, "no failure printed for %s:\n%s" % (host, output))
    return json.loads(m.group(1))


# Hand-written definitions (stored in clear, as a person writes them) whose
# password the diff must not show, whatever the module changes beside it.
HANDWRITTEN = [
    ("an unclosed brace before the password", "DSN=legacy;SRV={db1;PWD=Hunter2secret"),
    ("an unclosed brace inside the password", "DSN=legacy;UID=a;PWD={Hunter2secret"),
    ("blanks around the key", "DSN=legacy; pwd =Hunter2secret"),
    ("two password pairs", "DSN=legacy;PWD=Hunter2secret;Password=Hunter2secret2"),
    ("a quoted password", "DSN=legacy;PWD='Hunter2secret'"),
    ("a braced password with a doubled brace", "DSN=legacy;PWD={Hunter2}}secret};UID=x"),
    ("the password keyword in mixed case", "DSN=legacy;PassWord=Hunter2secret;UID=x"),
]


def handwritten_diffs(fleet):
    """The module's diff of a change to each hand-written definition, in
    check mode and for real: it shows the change, one pair a line, and
    never the password."""
    for label, definition in HANDWRITTEN:
        for check_mode in (True, False):
            home = tempfile.mkdtemp(prefix="handwritten.", dir=fleet.scratch)
            os.makedirs(os.path.join(home, "config"))
            with open(os.path.join(home, "config", "vx.ini"), "w") as f:
                f.write('ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\nDSUSER1="%s"\n' % definition)
            result, output = fleet.run_module("portal_datasource", dict(
                name="legacy", home=home, tavren=fleet.tool, properties={"UID": "new"},
                _ansible_diff=True, _ansible_check_mode=check_mode))
            where = "hand-written %s (%s)" % (label, "check mode" if check_mode else "changed")
            check("Hunter2" not in output, "%s: the module's result shows the password:\n%s" % (where, output))
            diff = result.get("diff") or {}
            check(result.get("changed") and "UID=new\n" in diff.get("after", "") and "DSN=legacy\n" in diff.get("before", ""),
                  "%s: the diff does not show the change a pair a line:\n%s" % (where, output))


def direct_runs(fleet):
    """The module run directly, arguments in a file, as Ansible runs it on a
    host: what it returns to the controller never holds the password, in
    either form, whether it succeeds or fails, and a password given as a
    property is refused."""
    home = os.path.join(fleet.scratch, "direct")
    os.makedirs(os.path.join(home, "config"))
    with open(os.path.join(home, "config", "vx.ini"), "w") as f:
        f.write(FIXTURE)
    # A file with the execute bits that the kernel cannot execute (no ELF,
    # no #! line): running it fails with ENOEXEC.
    unusable = os.path.join(fleet.scratch, "not-a-program")
    with open(unusable, "w") as f:
        f.write("this is no program\n")
    os.chmod(unusable, 0o755)
    base = dict(name="direct", home=home, tavren=fleet.tool)
    cases = [
        # label, arguments, failed, a text the msg holds
        ("password given", dict(properties={"UID": "u"}, password=PASSWORD), False, "013I"),
        ("tool the kernel cannot execute", dict(password=PASSWORD, tavren=unusable), True, "Exec format error"),
        ("Password as a property", dict(properties={"Password": PASSWORD}), True, "password option"),
        ("pwd as a property", dict(properties={"pwd": PASSWORD}), True, "password option"),
    ]
    for label, args, failed, text in cases:
        result, output = fleet.run_module("portal_datasource", dict(base, **args))
        for secret in SECRETS + (braced(PASSWORD),):
            check(secret not in output, "direct run, %s: the output shows the password:\n%s" % (label, output))
        check(bool(result.get("failed")) == failed and text in (result.get("msg") or result.get("message") or ""),
              "direct run, %s: expected failed=%s and %r in the message:\n%s" % (label, failed, text, output))
        if "password" in args:
            shown = result.get("invocation", {}).get("module_args", {}).get("password")
            check(shown == "VALUE_SPECIFIED_IN_NO_LOG_PARAMETER",
                  "direct run, %s: the module's arguments show the password as %r" % (label, shown))


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    build_dir, source_dir = (os.path.abspath(a) for a in sys.argv[1:])
    for program in ("ansible-playbook", "ssh-keygen", "ssh"):
        check(shutil.which(program) is not None,
              "%s is missing: install Debian's ansible-core and openssh (scripts/install-deps.sh)" % program)
    check(shutil.which("sshd") or os.path.exists("/usr/sbin/sshd"),
          "sshd is missing: install Debian's openssh-server (scripts/install-deps.sh)")

    # A short path: ssh's control sockets live under it.
    scratch = tempfile.mkdtemp(prefix="fleet.", dir="/tmp")
    sshd = None
    try:
        sshd = Sshd(os.path.join(scratch, "ssh"))
        sshd.launch()
        fleet = Fleet(scratch, build_dir, source_dir, sshd)
        everyone = host_names()

        # The modules' documentation is what ansible-doc shows: it must parse
        # and name every option each module takes.
        for module, want in (("portal_datasource", ["home", "keystore", "name", "password", "properties",
                                                     "state", "tavren"]),
                             ("portal_datasource_info", ["home", "keystore", "tavren", "test", "timeout"])):
            name = "tavren.portal." + module
            doc = subprocess.run(["ansible-doc", "-t", "module", "--json", name],
                                 cwd=scratch, env=fleet.environment, capture_output=True, text=True)
            check(doc.returncode == 0, "ansible-doc cannot read %s's documentation: %s" % (name, doc.stderr))
            entry = json.loads(doc.stdout)[name]
            options = sorted(entry["doc"]["options"])
            check(options == want, "%s's documentation names the options %s" % (name, options))
            check(entry["examples"] and entry["return"], "%s's documentation lacks EXAMPLES or RETURN" % name)

        direct_runs(fleet)
        handwritten_diffs(fleet)

        # Every play is watched as the leak was found: a reader of
        # /proc/*/cmdline and the wrapper's records of each run.
        watcher = CmdlineWatcher(scratch)
        watcher.start()

        recap, output, first = fleet.play("first run", PASSWORD, extra=["--diff"])
        fleet.expect("first run", recap, output, changed=1)
        # One property a line, a braced value whole, as the tool splits it.
        check("+OPTIONS={sslmode=require;connect_timeout=5}\n" in output and "+PWD=*\n" in output,
              "first run: the diff does not show the new definition a property a line:\n" + output)
        fleet.expect_files("first run", PASSWORD, everyone)
        fleet.expect_runs("first run", True)
        check(not os.path.exists(os.path.join(fleet.home(KEYSTORE_HOST), "keyfiles")),
              "first run: %s has keys in its installation, not in the keystore it was given" % KEYSTORE_HOST)

        # At -vvv Ansible shows each task's arguments: the password only as
        # the placeholder of a no_log option.
        recap, output, second = fleet.play("second run", PASSWORD, extra=["-vvv"])
        fleet.expect("second run", recap, output, changed=0)
        check("VALUE_SPECIFIED_IN_NO_LOG_PARAMETER" in output,
              "second run: -vvv does not show the module's arguments:\n" + output[-3000:])
        fleet.expect_files("second run", PASSWORD, everyone)
        fleet.expect_runs("second run", True)

        before = tree_state(fleet.installations)
        keys_before = tree_state(fleet.keystore(KEYSTORE_HOST))
        recap, output, _ = fleet.play("check mode", NEW_PASSWORD, extra=["--check", "--diff"])
        fleet.expect("check mode", recap, output, changed=1)
        check("PWD=*" in output, "check mode: the diff shows no definition:\n" + output)
        check(tree_state(fleet.installations) == before and tree_state(fleet.keystore(KEYSTORE_HOST)) == keys_before,
              "check mode changed or created a file")
        fleet.expect_runs("check mode", True, extra=["--dry-run"])

        with open(fleet.ini(BROKEN_HOST)) as f:
            broken_original = f.read()
        with open(fleet.ini(BROKEN_HOST), "w") as f:
            f.write("".join(l for l in broken_original.splitlines(True) if not l.startswith("ZEL_ODBC_DSN_LIST=")))
        recap, output, _ = fleet.play("one broken host", NEW_PASSWORD)
        fleet.expect("one broken host", recap, output, changed=1, failed=[BROKEN_HOST])
        failure = task_result(output, BROKEN_HOST)
        check(re.match(r"051E [^;]*ZEL_ODBC_DSN_LIST.*; 099E ", failure.get("msg", "")),
              "one broken host: the message is not the cause followed by the outcome: %r" % failure.get("msg"))
        check([m.get("number") for m in failure.get("messages", [])][-2:] == ["051E", "099E"],
              "one broken host: the messages are %r" % failure.get("messages"))
        fleet.expect_files("one broken host", NEW_PASSWORD, [h for h in everyone if h != BROKEN_HOST])
        fleet.expect_runs("one broken host", True)
        with open(fleet.ini(BROKEN_HOST), "w") as f:
            f.write(broken_original)

        # An empty password deletes the stored one (the broken host gets the
        # entry now, without a password).
        recap, output, _ = fleet.play("password deleted", "")
        fleet.expect("password deleted", recap, output, changed=1)
        fleet.expect_files("password deleted", None, everyone)
        fleet.expect_runs("password deleted", False, extra=["PWD=", "PASSWORD="])

        recap, output, _ = fleet.play("absent", NEW_PASSWORD, state="absent")
        fleet.expect("absent", recap, output, changed=1)
        fleet.expect_files("absent", None, everyone, present=False)
        fleet.expect_runs("absent", False, extra=["-r"])

        recap, output, _ = fleet.play("absent again", NEW_PASSWORD, state="absent")
        fleet.expect("absent again", recap, output, changed=0)
        fleet.expect_runs("absent again", False, extra=["-r"])

        watcher.stop()
        for line in watcher.seen:
            for secret in SECRETS:
                check(secret not in line, "a command line read from /proc shows a password: %s" % line)
        unseen = [h for h in everyone if not any(fleet.home(h) + " " in line for line in watcher.seen)]
        check(not unseen, "the /proc watcher saw no run on %s" % unseen)

        report, report_time = fleet_report(fleet)
        print(report)
        print("fleet: %d hosts (%d local, 1 over ssh), forks 10: first run %.2f s, idempotent second run %.2f s, "
              "report %.2f s" % (HOSTS, HOSTS - 1, first, second, report_time))
        return 0
    except Failure as e:
        print("FAIL: %s" % e)
        if sshd is not None:
            print("sshd log:\n" + sshd.log_text())
        return 1
    finally:
        if sshd is not None:
            sshd.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
