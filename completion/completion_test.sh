#!/usr/bin/env bash
# Completes command lines with zanth's bash completion the way bash does (COMP_WORDS, COMP_CWORD
# and the function's three arguments), over real node files in a scratch folder, and compares
# the candidates offered with the expected ones.
#
# Usage: completion_test.sh COMPLETION_FILE
set -u

completion=$(realpath "$1")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
# shellcheck source=/dev/null
source "$completion"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

registered=$(complete -p zanth 2>&1)
[[ $registered == "complete -F _zanth zanth" ]] || fail "registration: '$registered'"

# Leaves exactly the node files named, each of the length given: node_files NAME LENGTH ...
node_files() {
  rm -rf "${scratch:?}"/* "${scratch:?}"/.[!.]* 2>/dev/null
  while (($# > 1)); do
    truncate -s "$2" "$1"
    shift 2
  done
}

# check EXPECTED WORD...: completes the last word of "zanth WORD..." and expects the candidates
# EXPECTED, in order, separated by blanks.
check() {
  local expected=$1
  shift
  COMP_WORDS=(zanth "$@")
  COMP_CWORD=$#
  COMP_LINE="zanth $*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=(stale)
  _zanth zanth "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  local offered="${COMPREPLY[*]}"
  [[ $offered == "$expected" ]] ||
    fail "zanth $* <TAB> (node files: $(printf '%s ' *)): offered '$offered', expected '$expected'"
}

records() { echo $(($1 * 317)); }

# The first word: actions, screens and node numbers; letter case follows what was typed.
node_files nodes.dat "$(records 5)"
check "/ON /OFF /LIST /H /VER 1 2 3 4 5" ""
check "/ON /OFF" "/O"
check "/on /off" "/o"
check "/list" "/l"
check "/LIST" "/L"
check "-ON -OFF -LIST -H -VER" "-"
check "-VER" "-V"
check "--on --off --list --help --version" "--"
check "--LIST" "--L"
check "--list" "--li"
check "3" "3"
check "" "6"
check "" "x"

# After an action word: the node list's items.
check "ALL 1 2 3 4 5" "/ON" ""
check "ALL 1 2 3 4 5" "-off" ""
check "ALL /JSON 1 2 3 4 5" "/list" ""
check "ALL 1 2 3 4 5" "--ON" "2" ""
check "ALL" "/OFF" "A"
check "all" "/OFF" "a"
check "/JSON" "/LIST" "/"
check "-JSON" "/LIST" "-"
check "--json" "--list" "--j"
check "" "/ON" "/"
check "1,1 1,2 1,3 1,4 1,5" "/ON" "1,"
check "3-3 3-4 3-5" "/OFF" "3-"
check "2-2 2-3 2-4 2-5" "/OFF" "1" "2-"
check "5-5" "/OFF" "5-"
check "" "/OFF" "6-"
check "" "/ON" "x"
check "" "/ON" "1,x"

# No node list after a node number, a screen, or a word that is not an action.
check "" "3" ""
check "" "/H" ""
check "" "/ONE" ""
check "" "/ON3" ""
check "" "ON" ""
check "" "-/ON" ""

node_files nodes.dat "$(records 12)"
check "1 10 11 12" "1"
check "1,1 1,10 1,11 1,12" "/ON" "1,1"
check "4-10 4-11 4-12" "/ON" "4-1"
check "01-1 01-10 01-11 01-12" "/ON" "01-1"

# The record count: the file's length over 317, rounded, so a partial last record counts from
# 159 bytes on; a file of more records than a node number can name offers none.
node_files nodes.dat $(($(records 2) + 158))
check "ALL 1 2" "/ON" ""
node_files nodes.dat $(($(records 2) + 159))
check "ALL 1 2 3" "/ON" ""
node_files nodes.dat 158
check "ALL" "/ON" ""
node_files nodes.dat 10387297
check "32767" "32767"
check "3276 32760 32761 32762 32763 32764 32765 32766 32767" "/ON" "3276"
node_files nodes.dat 10387298
check "" "1"

# Which file: nodes.dat itself, else a name that differs only in letter case, the first in byte
# order; none at all, or a directory in its place, offers no numbers.
node_files NODES.DAT "$(records 3)" Nodes.dat "$(records 2)"
check "ALL 1 2 3" "/ON" ""
node_files nodes.dat "$(records 1)" NODES.DAT "$(records 3)"
check "ALL 1" "/ON" ""
node_files
check "/ON /OFF /LIST /H /VER" ""
check "ALL" "/ON" ""
check "" "1"
mkdir nodes.dat
check "ALL" "/ON" ""

# A node file named by ZANTH_NODE_FILE is the one counted, as named: no other case stands in.
node_files nodes.dat "$(records 5)" other.dat "$(records 2)" OTHER2.DAT "$(records 4)"
ZANTH_NODE_FILE=other.dat check "ALL 1 2" "/ON" ""
ZANTH_NODE_FILE=$scratch/other.dat check "ALL 1 2" "/ON" ""
ZANTH_NODE_FILE=other2.dat check "ALL" "/ON" ""
ZANTH_NODE_FILE= check "ALL 1 2 3 4 5" "/ON" ""

# The user's own shell options do not change what is offered.
node_files Nodes.Dat "$(records 2)"
shopt -s failglob nullglob nocasematch
check "ALL 1 2" "/ON" ""
check "/on /off" "/o"
shopt -u failglob nullglob nocasematch

if ((failures > 0)); then
  echo "$failures completion case(s) failed"
  exit 1
fi
echo "bash completion: every case offered what it should"
