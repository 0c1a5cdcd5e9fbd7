#!/usr/bin/env bash
# The Debian package as a packager and a user meet it: built with `dpkg-buildpackage -us -uc -b`
# from two fresh clones of HEAD in different folders, the second without its tests as
# docs/development.md shows (the packages must be byte-identical, and each build must leave its
# clone clean), passed by `lintian --pedantic` with no error and no warning, checked field by
# field and file by file, installed with apt-get, run in a scratch folder, and removed again
# without a trace. Then `cmake --install` of the upstream build folder under a scratch prefix.
#
# Runs as root on Debian 12 (it installs and removes the package).
# Usage: .ci/package_check.sh UPSTREAM_BUILD_FOLDER
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "$1")
arch=$(dpkg --print-architecture)
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
deb_name="zanth_${version}_$arch.deb"

scratch=$(mktemp -d)
# The package build runs the tests, some of which drop to an unprivileged user that must reach
# the binary; and apt-get reads the package as its own unprivileged user.
chmod 0755 "$scratch"
installed_here=
cleanup() {
  if [[ -n "$installed_here" ]]; then
    apt-get remove -y -qq zanth >/dev/null 2>&1 || true
  fi
  rm -f /var/cache/man/cat1/zanth.1.gz
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "package check: $*" >&2
  exit 1
}

checked_started=$SECONDS
took() {
  echo "    ($((SECONDS - checked_started)) s)"
  checked_started=$SECONDS
}

# --- Two builds of the same commit -------------------------------------------------------------
if [[ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]]; then
  echo "note: the package is built from HEAD; the working tree's uncommitted changes are not in it"
fi
build_package() {
  local place=$1
  shift
  mkdir -p "$place"
  git clone -q "$root" "$place/zanth"
  (cd "$place/zanth" && env "$@" dpkg-buildpackage -us -uc -b) >"$place/build.log" 2>&1
}
build_package "$scratch/first" &
first=$!
build_package "$scratch/second/elsewhere" DEB_BUILD_OPTIONS=nocheck DEB_BUILD_PROFILES=nocheck &
second=$!
for job in "$first:$scratch/first" "$second:$scratch/second/elsewhere"; do
  if ! wait "${job%%:*}"; then
    tail -n 60 "${job#*:}/build.log" >&2
    fail "dpkg-buildpackage failed in ${job#*:} (log above)"
  fi
  left_in_tree=$(git -C "${job#*:}/zanth" status --porcelain)
  [[ -z "$left_in_tree" ]] || fail "dpkg-buildpackage left in ${job#*:}/zanth:"$'\n'"$left_in_tree"
done
deb="$scratch/first/$deb_name"
[[ -f "$deb" ]] || fail "dpkg-buildpackage made no $deb_name: $(ls "$scratch/first")"
grep -q '100% tests passed' "$scratch/first/build.log" ||
  fail "the package build ran no tests, or not all passed"
! grep -q 'tests passed\|Test project' "$scratch/second/elsewhere/build.log" ||
  fail "the package build with nocheck ran tests"
echo "built $deb_name twice, with $(grep -o '[0-9]* tests failed out of [0-9]*' \
  "$scratch/first/build.log") and with nocheck; both clones clean after the build"
for package in "$scratch"/first/*.deb; do
  cmp "$package" "$scratch/second/elsewhere/$(basename "$package")" ||
    fail "the builds with and without the tests made different $(basename "$package")"
done
echo "reproducible: $(cd "$scratch/first" && echo *.deb) byte-identical from two folders"
took

# --- lintian ------------------------------------------------------------------------------------
# As root, lintian adds a piece of advice on standard error; it is not a finding.
lintian_status=0
lintian_output=$(lintian --pedantic --display-info --fail-on error,warning "$deb" 2>&1) || lintian_status=$?
lintian_output=$(grep -v '^running with root privileges is not recommended!$' <<<"$lintian_output" ||
  true)
if ((lintian_status != 0)) || grep -q '^[EW]: ' <<<"$lintian_output"; then
  echo "$lintian_output"
  fail "lintian reports errors or warnings (exit status $lintian_status)"
fi
echo "lintian --pedantic: no error, no warning${lintian_output:+; other tags:}"
if [[ -n "$lintian_output" ]]; then
  mapfile -t tags <<<"$lintian_output"
  printf '    %s\n' "${tags[@]}"
fi
took

# --- Fields, contents, the binary ---------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == zanth ]] || fail "Package is '$(field Package)'"
[[ "$(field Version)" == "$version" ]] || fail "Version is '$(field Version)'"
[[ "$(field Architecture)" == "$arch" ]] || fail "Architecture is '$(field Architecture)'"
[[ "$(field Section)" == utils ]] || fail "Section is '$(field Section)'"
[[ "$(field Priority)" == optional ]] || fail "Priority is '$(field Priority)'"
[[ "$(field Depends)" == *libc6* && "$(field Depends)" == *libstdc++6* ]] ||
  fail "Depends '$(field Depends)' does not name libc6 and libstdc++6"
[[ "$(field Description)" == *nodes.dat* ]] || fail "Description says nothing of nodes.dat"
echo "fields: Version $(field Version), Section utils, Depends $(field Depends)"

expected_contents=$(LC_ALL=C sort <<EXPECTED
./usr/bin/zanth
./usr/share/bash-completion/completions/zanth
./usr/share/doc/zanth/CHANGELOG.md
./usr/share/doc/zanth/LICENSE
./usr/share/doc/zanth/README.md
./usr/share/doc/zanth/changelog.gz
./usr/share/doc/zanth/copyright
$(cd "$root" && printf './usr/share/doc/zanth/%s\n' docs/*.md docs/windows/*)
./usr/share/lintian/overrides/zanth
./usr/share/man/man1/zanth.1.gz
EXPECTED
)
# The package's files and symbolic links, by path.
package_paths() {
  dpkg-deb -c "$deb" | awk '$1 ~ /^l/ { print $(NF - 2); next } $1 !~ /^d/ { print $NF }'
}
contents=$(package_paths | LC_ALL=C sort)
[[ "$contents" == "$expected_contents" ]] || fail "unexpected contents:"$'\n'"$contents"
if grep -q '[sS]' <(awk '{ print $1 }' <(dpkg-deb -c "$deb")); then
  fail "a file in the package is setuid or setgid"
fi

dpkg -x "$deb" "$scratch/unpacked"
binary="$scratch/unpacked/usr/bin/zanth"
dynamic=$(readelf -d "$binary")
grep -q 'NEEDED.*\[libstdc++\.so\.6\]' <<<"$dynamic" ||
  fail "the packaged binary does not use the shared libstdc++"
grep -q 'FLAGS_1.*NOW.*PIE' <<<"$dynamic" || fail "the packaged binary is not PIE with BIND_NOW"
grep -q 'GNU_RELRO' <(readelf -l "$binary") || fail "the packaged binary has no RELRO"
grep -q '__[a-z_]*_chk@' <(readelf -W --dyn-syms "$binary") ||
  fail "the packaged binary calls no fortified function"
grep -qx 'License: Expat' "$scratch/unpacked/usr/share/doc/zanth/copyright" ||
  fail "the copyright file names no Expat licence"
# The documents in /usr/share/doc/zanth link to each other as they do in the sources.
documents="$scratch/unpacked/usr/share/doc/zanth"
bash "$root/tests/documents/links_test.sh" "$documents"/*.md "$documents"/docs/*.md >"$scratch/links" ||
  fail "links between the installed documents lead nowhere:"$'\n'"$(cat "$scratch/links")"
echo "binary: shared libstdc++, PIE, BIND_NOW, RELRO, fortified; copyright: Expat;" \
  "documents: $(tail -1 "$scratch/links")"
took

# --- Installed with apt-get, run, removed -------------------------------------------------------
apt-get install -y -qq "$deb" >"$scratch/apt-install.log" 2>&1 || {
  cat "$scratch/apt-install.log" >&2
  fail "apt-get install $deb_name failed"
}
installed_here=yes
[[ "$(dpkg-query -W -f '${Version} ${db:Status-Status}' zanth)" == "$version installed" ]] ||
  fail "dpkg does not list zanth $version as installed"
[[ "$(command -v zanth)" == /usr/bin/zanth ]] || fail "zanth is not /usr/bin/zanth on the PATH"

# man-db keeps formatted pages, dated like their source; every build of one version dates the
# source alike (SOURCE_DATE_EPOCH), so a page formatted by an earlier run of this check would be
# shown in place of the new one. The cleanup removes the page this run formats.
rm -f /var/cache/man/cat1/zanth.1.gz
[[ "$(man -w zanth)" == /usr/share/man/man1/zanth.1.gz ]] || fail "man does not find zanth(1)"
manual=$(MANWIDTH=80 man zanth 2>&1)
for heading in SYNOPSIS "EXIT STATUS" BUGS EXAMPLES AUTHORS COPYRIGHT "SEE ALSO"; do
  grep -q "^$heading" <<<"$manual" || fail "man zanth shows no $heading section"
done

mkdir "$scratch/nodes"
head -c 1585 /dev/zero >"$scratch/nodes/nodes.dat"
status=0
(cd "$scratch/nodes" && zanth 3 >"$scratch/toggle.out" 2>"$scratch/toggle.errors" </dev/null) ||
  status=$?
printf '\r\nZANTH v1.10 / Ferrowind / 10/26/1997\r\n\r\nNode 3 Availible\r\n' >"$scratch/toggle.expected"
cmp "$scratch/toggle.out" "$scratch/toggle.expected" || fail "zanth 3 printed other bytes"
[[ ! -s "$scratch/toggle.errors" ]] || fail "zanth 3 wrote to standard error"
((status == 0)) || fail "zanth 3 exited $status"
[[ "$(od -An -tx1 -j 634 -N 1 "$scratch/nodes/nodes.dat" | tr -d ' ')" == 01 ]] ||
  fail "zanth 3 did not set node 3's flag"
zanth --version >"$scratch/version.out"
grep -qxF $'Distributed under the MIT License.\r' "$scratch/version.out" ||
  fail "the version screen does not name the licence"

# The installed completion passes the completion tests, and bash-completion finds it by name.
bash "$root/completion/completion_test.sh" /usr/share/bash-completion/completions/zanth >/dev/null ||
  fail "the installed bash completion fails its tests"
if [[ -f /usr/share/bash-completion/bash_completion ]]; then
  loaded=$(bash -c 'source /usr/share/bash-completion/bash_completion
                    __load_completion zanth && complete -p zanth' 2>&1)
  [[ "$loaded" == "complete -F _zanth zanth" ]] ||
    fail "bash-completion does not load the completion of zanth: $loaded"
fi
echo "installed with apt-get: man zanth renders, zanth 3 toggled node 3, completion loads"

apt-get remove -y -qq zanth >"$scratch/apt-remove.log" 2>&1 || {
  cat "$scratch/apt-remove.log" >&2
  fail "apt-get remove zanth failed"
}
installed_here=
status_after=$(dpkg-query -W -f '${db:Status-Status}' zanth 2>/dev/null || true)
[[ -z "$status_after" || "$status_after" == not-installed ]] ||
  fail "after apt-get remove, dpkg still lists zanth as '$status_after'"
left=()
while read -r path; do
  path=${path#.}
  if [[ -e "$path" || -L "$path" ]]; then left+=("$path"); fi
done < <(package_paths)
[[ ! -e /usr/share/doc/zanth ]] || left+=(/usr/share/doc/zanth)
((${#left[@]} == 0)) || fail "apt-get remove left: ${left[*]}"
hash -r  # forget where this shell found zanth before
! command -v zanth >/dev/null || fail "zanth is still on the PATH after apt-get remove"
echo "apt-get remove zanth: nothing of it left"
took

# --- cmake --install of the upstream build ------------------------------------------------------
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
for file in bin/zanth share/man/man1/zanth.1.gz share/bash-completion/completions/zanth; do
  [[ -f "$scratch/prefix/$file" ]] || fail "cmake --install did not install $file"
done
[[ -x "$scratch/prefix/bin/zanth" && ! -u "$scratch/prefix/bin/zanth" ]] ||
  fail "cmake --install made the binary not executable, or setuid"
upstream_headers=$(readelf -h -l -d "$scratch/prefix/bin/zanth")
if ! grep -q 'Type:[[:space:]]*DYN' <<<"$upstream_headers" ||
   grep -q 'INTERP\|(NEEDED)' <<<"$upstream_headers"; then
  fail "the upstream build is not a static PIE"
fi
[[ ! -e "$scratch/prefix/bin/zanth-shared-libc" ]] ||
  fail "cmake --install installed the fault matrix's zanth-shared-libc"
echo "cmake --install: bin/zanth (a static PIE), share/man/man1/zanth.1.gz," \
  "share/bash-completion/completions/zanth"
took
