#!/bin/sh
# Runs the Windows programs of the cross build under wine, in a prefix of the build tree's own,
# with one warmed wineserver kept running for all of them:
#
#   wine_session.sh start PREFIX             create PREFIX if need be, start and warm its server
#   wine_session.sh run PREFIX PROGRAM ARG.. run PROGRAM under wine (starting the server first)
#   wine_session.sh stop PREFIX              end the server and every wine process of PREFIX
#
# Without a server that stays up, wine starts and stops its helper processes around every
# program, which costs each about 2.5 s or leaves it hanging until its timeout.
set -eu

command=$1
export WINEPREFIX=$2
shift 2

export WINEDEBUG=-all
# No installers for Mono and Gecko, no menu entries in the user's home, and no winmm: the
# machines that build this have no sound card, and wine's winmm, looking for one, waits for
# its RPC service, which fails to start without a display after 3 to 15 seconds. zanth.exe
# then has no speaker, as on a Windows machine without an audio device.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winmm=d"

# wine64 runs here without a preloader (Debian ships none) and maps Windows's shared user data
# page at a fixed low address only once it has started; with address space randomisation about
# one start in 3,000 finds that page taken (mmap MAP_FIXED_NOREPLACE fails with EEXIST, seen
# with strace) and exits with status 1 without a word. Programs run with randomisation off
# where the system allows it (setarch -R; a seccomp profile may refuse it).
no_randomisation=
if setarch -R true 2>/dev/null; then
  no_randomisation="setarch -R"
fi

# The server stays up this long after its last program ends, so that a build that never runs
# its tests leaves nothing behind for long.
persistence=600

start() {
  mkdir -p "$WINEPREFIX"
  # One start at a time: ctest runs several programs at once.
  (
    flock 9
    # Exit status 2: a server of this prefix is running already. The server and wine's helpers
    # outlive this, so they must not inherit the lock.
    status=0
    wineserver "--persistent=$persistence" 9>&- || status=$?
    if [ "$status" -eq 0 ]; then
      $no_randomisation wineboot --init 9>&-
      $no_randomisation wine cmd.exe /c exit 9>&-
    elif [ "$status" -ne 2 ]; then
      exit "$status"
    fi
  ) 9>"$WINEPREFIX/.session-lock" >/dev/null 2>&1
}

case "$command" in
  start) start ;;
  run)
    start
    exec $no_randomisation wine "$@"
    ;;
  stop) wineserver -k || true ;;
  *)
    echo "usage: $0 start|run|stop PREFIX [PROGRAM ARGUMENT...]" >&2
    exit 2
    ;;
esac
