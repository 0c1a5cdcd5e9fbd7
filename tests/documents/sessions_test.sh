#!/usr/bin/env bash
# The terminal sessions that the documents show are what the binary writes. A session is a block
# of commands, each after "$ ", and of the lines each command writes: in a Markdown document a
# ```console block, in the manual page an .EX block whose first line is a command. Each session
# runs in a folder of its own that holds a node file of five unavailable nodes, with zanth on the
# PATH; what a command writes on standard output, its CR LF line ends made LF, must be the lines
# shown under it, byte for byte.
#
# Usage: sessions_test.sh ZANTH_BINARY DOCUMENT...
set -euo pipefail

binary=$(realpath "$1")
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$binary" "$work/bin/zanth"

# Writes each session as lines "S file:line", "C command" and "O output line".
sessions() {
  local document=$1
  case "$document" in
    *.md)
      # A block indented in a list item is read without its indentation.
      awk -v name="$document" '
        /^ *```/ {
          if (inside) { inside = 0; next }
          if ($0 ~ /^ *```console$/) {
            inside = 1
            indent = index($0, "`") - 1
            print "S " name ":" NR
          }
          next
        }
        inside { $0 = substr($0, indent + 1) }
        inside && /^\$ / { print "C " substr($0, 3); next }
        inside { print "O " $0 }' "$document"
      ;;
    *)
      # The manual's own escapes, as the examples use them, made plain.
      awk -v name="$document" '
        /^\.EX$/ { start = NR; inside = 1; first = 1; next }
        /^\.EE$/ { inside = 0; session = 0; next }
        !inside { next }
        {
          gsub(/\\-/, "-"); gsub(/\\\(aq/, "\047"); gsub(/\\\(dq/, "\""); gsub(/\\&/, "")
          gsub(/\\e/, "\\")
        }
        first { first = 0; if (/^\$ /) { session = 1; print "S " name ":" start } }
        session && /^\$ / { print "C " substr($0, 3); next }
        session { print "O " $0 }' "$document"
      ;;
  esac
}

failures=0
checked=0
check() {
  local where=$1 command=$2 expected=$3 folder=$4
  local actual
  # The exit status is not what is shown; a failing command is checked by its lines as well.
  actual=$(cd "$folder" && { PATH="$work/bin:$PATH" bash -c "$command" 2>/dev/null </dev/null ||
    true; } | tr -d '\r' && echo .)
  actual=${actual%.}
  checked=$((checked + 1))
  if [[ "$actual" != "$expected" ]]; then
    echo "$where: \$ $command writes other lines than the document shows:"
    diff -u <(printf '%s' "$expected") <(printf '%s' "$actual") | tail -n +3 || true
    failures=$((failures + 1))
  fi
}

for document in "$@"; do
  where= command= expected= folder= index=0
  while IFS= read -r line; do
    kind=${line%% *}
    text=${line#? }
    [[ "$line" == ? ]] && text=
    if [[ "$kind" == O ]]; then
      expected+="$text"$'\n'
      continue
    fi
    if [[ -n "$command" ]]; then
      check "$where" "$command" "$expected" "$folder"
    fi
    command= expected=
    case "$kind" in
      S)
        where=$text
        index=$((index + 1))
        folder="$work/$(basename "$document")-$index"
        mkdir "$folder"
        head -c 1585 /dev/zero >"$folder/nodes.dat"
        ;;
      C) command=$text ;;
    esac
  done < <(sessions "$document")
  if [[ -n "$command" ]]; then
    check "$where" "$command" "$expected" "$folder"
  fi
done

if ((checked == 0)); then
  echo "no session found in: $*"
  exit 1
fi
echo "$checked commands of the documents' sessions checked, $failures wrong"
((failures == 0))
