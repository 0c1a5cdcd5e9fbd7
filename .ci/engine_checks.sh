# Shell helpers that the engine checks share: the verdict's lines and count, the wait for a
# daemon, and the reading and predicting of a node file's bytes. Sourced, not run.

failures=0
check() {  # DESCRIPTION CONDITION...
  local description=$1
  shift
  if "$@"; then
    echo "ok    $description"
  else
    echo "FAIL  $description"
    failures=$((failures + 1))
  fi
}

wait_until() {  # TENTHS CONDITION...   (setup only: daemons take their time)
  local tenths=$1
  shift
  for _ in $(seq "$tenths"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# The file as changes of nodes to flags leave it (the fields a change resets included).
changed() {  # PATH NODE=FLAG...
  perl -e 'my ($path, @changes) = @ARGV;
    open(my $in, "<:raw", $path) or die; local $/; my $bytes = <$in>;
    for (@changes) {
      my ($node, $flag) = split /=/;
      my $base = ($node - 1) * 317;
      substr($bytes, $base + $_, 1) = "\0" for (116, 153, 190, 221 .. 224, 226, 263 .. 266);
      substr($bytes, $base + $_, 1) = "\xff" for (267 .. 270);
      substr($bytes, $base + $_, 1) = chr($flag) for (0, 225);
    }
    print $bytes;' "$@"
}

byte_at() { od -An -tu1 -j "$2" -N1 "$1" | tr -d ' '; }  # PATH OFFSET
# The cooperating adder's count, bytes 1 to 4 of a node's record.
count_of() { od -An -tu4 -j $((($2 - 1) * 317 + 1)) -N4 "$1" | tr -d ' '; }  # PATH NODE
take_counts() {  # FROM TO NODE...: those nodes' counts copied from FROM into TO
  local from=$1 to=$2 node
  shift 2
  for node in "$@"; do
    dd if="$from" of="$to" bs=1 skip=$(((node - 1) * 317 + 1)) seek=$(((node - 1) * 317 + 1)) \
      count=4 conv=notrunc status=none
  done
}
same_file() { cmp -s "$1" "$2"; }
