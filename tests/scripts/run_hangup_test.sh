#!/usr/bin/env bash
# scripts/run when the terminal running it closes during a stream: the
# shell of that terminal sends SIGHUP to the run's whole process group (the
# script, the client and the test peers). The run ends once the client has
# ended, and leaves nothing behind: no process of its group, no temporary
# HOME (which a client still running would write into again).
#
#   run_hangup_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1
build=$2
work=$(mktemp -d)
group=""
cleanup() {
  # Whatever of the run's process group outlived it.
  [ -n "$group" ] && kill -KILL -- "-$group" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- what the run said:"
  cat "$work/run.out"
  exit 1
}

# The run's temporary files (its HOME, the peers' logs) go into a folder of
# the test's own, to be looked at once it ended; the user's HOME is one too.
mkdir -p "$work/tmp" "$work/home"
# Leaks are not looked for, as for the test run's own runs of the script.
# The run is a process group of its own, as a terminal's job is.
HOME="$work/home" TMPDIR="$work/tmp" VARNEL_BUILD="$build" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  setsid "$source_dir/scripts/run" >"$work/run.out" 2>&1 </dev/null &
run_pid=$!
group=$run_pid

# The stream: the client's path line, then its first statistics.
streaming=""
for _ in $(seq 1800); do
  if grep -q "^client : " "$work/run.out"; then
    streaming=1
    break
  fi
  kill -0 "$run_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$streaming" ] || fail "no stream"
client=$(pgrep -g "$run_pid" -x varnel)
[ -n "$client" ] || fail "no client in the run's process group"

# The closing terminal.
kill -HUP -- "-$run_pid"
for _ in $(seq 1800); do
  kill -0 "$run_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$run_pid" 2>/dev/null && fail "the run did not end"
# What was still running when the run ended.
left=$(pgrep -g "$run_pid" -a)
wait "$run_pid"
status=$?
[ -z "$left" ] || fail "still running once the run ended: $left"
leftover=$(find "$work/tmp" -mindepth 1 | head -20)
[ -z "$leftover" ] || fail "left behind: $leftover"
[ -z "$(ls -A "$work/home")" ] || fail "the run wrote into the user's HOME: $(find "$work/home" | head)"
# The client ended as on any request to end: with status 0, which the run
# gives back.
[ "$status" -eq 0 ] || fail "the run ended with status $status"
echo "the run ended with its client, and left nothing behind"
