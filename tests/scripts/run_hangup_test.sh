#!/usr/bin/env bash
# scripts/run when its terminal closes or takes a Ctrl+C during a stream:
# the terminal sends SIGHUP (its shell, as it closes) or SIGINT (Ctrl+C) to
# the run's whole process group (the script, the client and the test
# peers). The run ends once the client has ended on that signal, as
# promptly with --secondes as without it, and leaves nothing behind: no
# process of its session, no temporary HOME (which a client still running
# would write into again).
#
#   run_hangup_test.sh SOURCE_DIR BUILD_DIR HUP|INT [scripts/run's options]
#
# With --secondes, give far more seconds than the run is waited for below
# (three minutes): only a run that waits for its seconds to end, whatever
# the terminal sent, lasts that long.
set -uo pipefail
source_dir=$1
build=$2
signal=$3
shift 3
options=("$@")
work=$(mktemp -d)
session=""
cleanup() {
  # Whatever of the run outlived it, in its process group or not.
  [ -n "$session" ] && pkill -KILL -s "$session" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL (scripts/run${options[*]:+ ${options[*]}}, SIG$signal to its process group): $*"
  echo "--- what the run said:"
  cat "$work/run.out"
  exit 1
}

# The run's temporary files (its HOME, the peers' logs) go into a folder of
# the test's own, to be looked at once it ended; the user's HOME is one too.
mkdir -p "$work/tmp" "$work/home"
# Leaks are not looked for, as for the test run's own runs of the script.
# The run is a session and a process group of its own, as a terminal's job
# is, and takes Ctrl+C's signal as such a job does: not ignored, as this
# script's background jobs start.
HOME="$work/home" TMPDIR="$work/tmp" VARNEL_BUILD="$build" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  setsid env --default-signal=INT,QUIT "$source_dir/scripts/run" "${options[@]}" >"$work/run.out" 2>&1 </dev/null &
run_pid=$!
session=$run_pid

# The stream: the client's path line, then its first statistics; with
# --secondes, also the script's count of the seconds.
awaited=("^client : ")
[[ " ${options[*]} " == *" --secondes "* ]] && awaited+=("^run : session ouverte")
streaming=""
for _ in $(seq 1800); do
  streaming=1
  for line in "${awaited[@]}"; do
    grep -q "$line" "$work/run.out" || streaming=""
  done
  [ -n "$streaming" ] && break
  kill -0 "$run_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$streaming" ] || fail "no stream"
client=$(pgrep -s "$run_pid" -x varnel)
[ -n "$client" ] || fail "no client in the run's session"

# The closing terminal, or its Ctrl+C.
kill -"$signal" -- "-$run_pid"
for _ in $(seq 1800); do
  kill -0 "$run_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$run_pid" 2>/dev/null && fail "the run did not end"
# What was still running when the run ended.
left=$(pgrep -s "$run_pid" -a)
wait "$run_pid"
status=$?
[ -z "$left" ] || fail "still running once the run ended: $left"
leftover=$(find "$work/tmp" -mindepth 1 | head -20)
[ -z "$leftover" ] || fail "left behind: $leftover"
[ -z "$(ls -A "$work/home")" ] || fail "the run wrote into the user's HOME: $(find "$work/home" | head)"
# The client ended as on any request to end: with status 0, which the run
# gives back.
[ "$status" -eq 0 ] || fail "the run ended with status $status"
echo "scripts/run${options[*]:+ ${options[*]}}: on SIG$signal the run ended with its client, and left nothing behind"
