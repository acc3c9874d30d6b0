#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent:
# installs only what is missing, and runs apt-get update at most once.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libxml2-dev nettle-dev
  googletest libgtest-dev libgmock-dev
  libsqlite3-dev libxxhash-dev
  clang libclang-rt-dev
  nlohmann-json3-dev
  # tests: a second AES-256-GCM implementation that decrypts what the tool wrote
  python3 python3-cryptography
  # tests: the JSON Schema validator every --json object is checked with
  python3-jsonschema
  # tests: rotations killed at every system call (strace's fault injection)
  strace
  # connection tests of the second module: the driver manager, PostgreSQL
  # with its ODBC driver, SQLite's ODBC driver
  unixodbc-dev unixodbc odbcinst odbc-postgresql postgresql libsqliteodbc
  # fleet tests: Ansible over an inventory, one host reached through sshd
  ansible-core openssh-server openssh-client
  # ansible-test sanity offline: its per-test environments made from these
  # instead of PyPI (tests/fleet/sanity_test.py)
  python3-venv pylint python3-pycodestyle yamllint python3-voluptuous
  # man pages (scdoc turns docs/man into roff, groff checks it), the shell
  # completions' tests, and the Debian package with its checks
  scdoc groff-base bash-completion zsh
  debhelper dpkg-dev fakeroot lintian
)
if [ "${TAVREN_BENCH_DEPS:-0}" = 1 ]; then
  packages+=(hyperfine libbenchmark-dev jq)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
echo "install-deps: installing ${missing[*]}"
"${sudo_cmd[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
