#!/usr/bin/env bash
# Builds the Debian package from a build folder, checks its name, fields and contents, unpacks it
# into a scratch root with dpkg -x and runs the binary from there; also checks `cmake --install`.
#
# Usage: .ci/package_check.sh BUILD_FOLDER
set -euo pipefail

build=$(realpath "$1")
arch=$(dpkg --print-architecture)
deb="$build/zanth_1.10-1_$arch.deb"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "package check: $*" >&2
  exit 1
}

rm -f "$build"/zanth_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
[[ -f "$deb" ]] || fail "cpack made no $(basename "$deb"): $(ls "$build"/*.deb 2>/dev/null)"
echo "built $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == zanth ]] || fail "Package is '$(field Package)'"
[[ "$(field Version)" == 1.10-1 ]] || fail "Version is '$(field Version)'"
[[ "$(field Architecture)" == "$arch" ]] || fail "Architecture is '$(field Architecture)'"
[[ "$(field Section)" == utils ]] || fail "Section is '$(field Section)'"
[[ "$(field Depends)" == *libc6* ]] || fail "Depends '$(field Depends)' does not name libc6"
[[ "$(field Description)" == *nodes.dat* ]] || fail "Description says nothing of nodes.dat"
echo "fields: Section $(field Section), Depends $(field Depends)"

expected_contents=$'./usr/bin/zanth\n./usr/share/man/man1/zanth.1.gz'
contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort)
[[ "$contents" == "$expected_contents" ]] || fail "unexpected contents: $contents"
if dpkg-deb -c "$deb" | awk '{ print $1 }' | grep -q '[sS]'; then
  fail "a file in the package is setuid or setgid"
fi

dpkg -x "$deb" "$scratch/root"
installed="$scratch/root/usr/bin/zanth"
[[ -x "$installed" && ! -u "$installed" && ! -g "$installed" ]] ||
  fail "the unpacked binary is missing, not executable, or setuid"
readelf -d "$installed" | grep -q 'NEEDED.*libc\.so' || fail "the binary does not link libc dynamically"

# The packaged binary answers exactly as the one in the build folder does.
"$installed" --version >"$scratch/version.packaged"
"$build/zanth" --version >"$scratch/version.built"
cmp "$scratch/version.packaged" "$scratch/version.built" ||
  fail "the packaged binary's version screen differs from the built one's"
for line in "Orvendale v1.10" "Ferrowind" "Compiled on October 26, 1997"; do
  grep -qF -- "$line"$'\r' "$scratch/version.packaged" || fail "the version screen lacks '$line'"
done

# And toggles a node of a real node file, in a scratch folder.
mkdir "$scratch/nodes"
head -c 1585 /dev/zero >"$scratch/nodes/nodes.dat"
status=0
(cd "$scratch/nodes" && "$installed" 3 >"$scratch/toggle.out" </dev/null) || status=$?
printf '\r\nZANTH v1.10 / Ferrowind / 10/26/1997\r\n\r\nNode 3 Availible\r\n' >"$scratch/toggle.expected"
cmp "$scratch/toggle.out" "$scratch/toggle.expected" || fail "the toggle printed other bytes"
((status == 0)) || fail "the toggle exited $status"
[[ "$(od -An -tx1 -j 634 -N 1 "$scratch/nodes/nodes.dat" | tr -d ' ')" == 01 ]] ||
  fail "node 3's flag was not set"

# The manual page is installed where man finds it, and renders.
MANWIDTH=80 man -l "$scratch/root/usr/share/man/man1/zanth.1.gz" 2>&1 | grep -q 'EXIT STATUS' ||
  fail "the packaged manual page does not render"
echo "ran $installed: version screen and a toggle as expected; manual page renders"

# cmake --install puts the same two files under any prefix.
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
[[ -x "$scratch/prefix/bin/zanth" && -f "$scratch/prefix/share/man/man1/zanth.1.gz" ]] ||
  fail "cmake --install did not install bin/zanth and share/man/man1/zanth.1.gz"
[[ ! -u "$scratch/prefix/bin/zanth" ]] || fail "cmake --install made the binary setuid"
echo "cmake --install: bin/zanth and share/man/man1/zanth.1.gz"
