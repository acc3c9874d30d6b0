#!/usr/bin/env bash
# Builds the Debian package from the committed tree (with the working
# tree's changes to tracked files), checks it with lintian, installs it
# with dpkg, runs the installed /usr/bin/tavren on a scratch installation
# (also the way sudo runs it, through /etc/tavren/tavren.conf), and
# removes it again. Needs root for dpkg -i; leaves the machine as it was.
#   scripts/package.sh [OUTDIR]    (the .deb and lintian's report go there)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
scripts/install-deps.sh

version=$(head -n1 VERSION)
changelog=$(dpkg-parsechangelog -S Version)
if [[ $changelog != "$version" ]]; then
  echo "package: debian/changelog is at $changelog, VERSION at $version; add a changelog entry" >&2
  exit 1
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavren-package.XXXXXX")
out=${1:-$scratch/out}
mkdir -p "$out"
cleanup() {
  if dpkg-query -W -f='${Status}' tavren 2>/dev/null | grep -q 'ok installed'; then dpkg --purge tavren >/dev/null; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# The tree as a tarball would carry it: no build folders, no .git.
mkdir -p "$scratch/tavren-$version"
tree=$(git stash create 2>/dev/null || true)
git archive --format=tar "${tree:-HEAD}" | tar -x -C "$scratch/tavren-$version"
echo "=== package: dpkg-buildpackage"
(cd "$scratch/tavren-$version" &&
  DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc -b >"$out/build.log" 2>&1) ||
  { tail -40 "$out/build.log"; exit 1; }
arch=$(dpkg --print-architecture)
deb="$scratch/tavren_${version}_${arch}.deb"
test -f "$deb"
cp "$deb" "$out/"
dpkg-deb -c "$deb" | awk '{print $6}' > "$out/files.txt"

echo "=== package: lintian"
# Errors and warnings fail the build; info tags are listed (see
# debian/README.source for why each remaining one is accepted).
lintian --fail-on error,warning --info --display-info --tag-display-limit 0 \
  "$scratch/tavren_${version}_${arch}.changes" | tee "$out/lintian.txt"

echo "=== package: dpkg -i and the installed tool"
dpkg -i "$deb" >/dev/null
for f in /usr/bin/tavren /usr/share/man/man1/tavren.1.gz /usr/share/man/man1/tavren-configureportalserver.1.gz \
  /usr/share/bash-completion/completions/tavren /usr/share/zsh/vendor-completions/_tavren \
  /usr/share/ansible/collections/ansible_collections/tavren/portal/galaxy.yml /etc/tavren/tavren.conf \
  /usr/share/doc/tavren/copyright; do
  test -e "$f" || { echo "package: $f is missing"; exit 1; }
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
test -f "/usr/lib/$multiarch/tavren/modules/configureportalserver.so"

home="$scratch/home"
cp -R "$source_dir/examples/." "$home/"
tool=/usr/bin/tavren
run() { env -u TAVREN_MODULES -u TAVREN_CATALOGS -u TAVREN_KEYSTORE "$@"; }
run "$tool" --version
run "$tool" configureportalserver -d "$home" -s sales -p UID=amy SRV=db2.example.com -f
printf 's3cret\n' | run "$tool" configureportalserver -d "$home" -s sales --password-stdin -f
run "$tool" configureportalserver -d "$home" -s sales -v | grep -q 'UID=amy'
if grep -q s3cret "$home/config/vx.ini"; then echo "package: the password is in the file in clear"; exit 1; fi
run "$tool" listportaldatasources -d "$home" | grep -q ' sales '
# As sudo would run it: no TAVRENHOME, the installation named in /etc.
cp /etc/tavren/tavren.conf "$scratch/tavren.conf.saved"
printf 'home = %s\n' "$home" > /etc/tavren/tavren.conf
run env -u TAVRENHOME "$tool" configureportalserver -s sales -v | grep -q 'UID=amy'
cp "$scratch/tavren.conf.saved" /etc/tavren/tavren.conf
run "$tool" configureportalserver -d "$home" -s sales -r -f
if run "$tool" configureportalserver -d "$home" -s sales -v 2>/dev/null; then
  echo "package: sales is still there after -r"; exit 1
fi

echo "=== package: dpkg -r"
dpkg -r tavren >/dev/null
test ! -e /usr/bin/tavren
dpkg --purge tavren >/dev/null
echo "package: $(basename "$deb") built, clean under lintian, installed, run and removed"
