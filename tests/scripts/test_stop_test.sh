#!/usr/bin/env bash
# scripts/test when a Ctrl+C (SIGINT), a closing terminal (SIGHUP) or a
# SIGTERM reaches its process group during its run phase: the step that
# takes the signal ends as it should (with status 0, as scripts/run does
# once its client has left), and only then does the test run stop, with
# 130, 129 or 143, its temporary HOME for the runs removed and no later step
# started. A copy of scripts/test runs from its tests on ("--tests") among
# stand-ins for its steps: ctest, the tally check, the tracer crashes'
# rerun and scripts/run.
#
#   test_stop_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
work=$(mktemp -d)
session=""
cleanup() {
  # Whatever of a run outlived it, in its process group or not.
  [ -n "$session" ] && pkill -KILL -s "$session" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
# Each of a case's faults, then once what the test run said.
problems=()
fail() {
  problems+=("$*")
}
report() {
  [ ${#problems[@]} -eq 0 ] && return
  echo "FAIL (SIG$signal during $target):"
  printf '    %s\n' "${problems[@]}"
  echo "--- what the test run said:"
  cat "$work/out"
  failures=$((failures + 1))
  problems=()
}

mkdir -p "$work/tree/scripts" "$work/bin"
cp "$source_dir/scripts/test" "$work/tree/scripts/test"
# Every stand-in notes its start in the steps' log; the one named by STOP_AT
# then waits for a signal, takes a moment to end on it (as scripts/run does
# while its client leaves), notes that end and leaves with status 0. The
# others leave at once with status 0. The runs say what scripts/test looks
# for in a run's log, and note the HOME they were given.
cat >"$work/step" <<'EOS'
#!/usr/bin/env bash
step=$1
took() {
  sleep 1
  echo "ended $step on $1" >>"$STEPS_LOG"
  exit 0
}
if [ "$step" = "$STOP_AT" ]; then
  trap 'took INT' INT
  trap 'took HUP' HUP
  trap 'took TERM' TERM
fi
if [[ $step == run* ]]; then
  echo "$HOME" >"$STEPS_HOME"
  printf '%s\n' "Connecté en tant que alice." "Connexion à host de test…" \
    "session acceptée par host de test (127.0.0.1)" "chemin : direct" "client : 60 i/s" "audio : 48 kHz" \
    "affichage : 800 x 600" "10:00:00.000 écran gardé allumé pendant le stream" \
    "10:00:30.000 veille de l'écran de nouveau permise"
fi
echo "start $step" >>"$STEPS_LOG"
if [ "$step" = "$STOP_AT" ]; then
  while :; do sleep 0.1; done
fi
exit 0
EOS
printf '#!/bin/sh\nexec "%s" ctest\n' "$work/step" >"$work/bin/ctest"
printf '#!/bin/sh\nexec "%s" check-tally\n' "$work/step" >"$work/tree/scripts/check-tally"
printf '#!/bin/sh\nexec "%s" rerun-tracer-crashes\n' "$work/step" >"$work/tree/scripts/rerun-tracer-crashes"
printf '#!/bin/sh\nexec "%s" "run $*"\n' "$work/step" >"$work/tree/scripts/run"
chmod +x "$work/step" "$work/bin/ctest" "$work/tree/scripts/"*

steps=("ctest" "check-tally" "run --secondes 15" "run --direct --secondes 8")
declare -A expected_status=([INT]=130 [HUP]=129 [TERM]=143)
for target in "ctest" "run --secondes 15" "run --direct --secondes 8"; do
  for signal in INT HUP TERM; do
    : >"$work/steps"
    rm -f "$work/home"
    # The steps up to the one the signal falls in, then that one's end.
    expected=""
    for step in "${steps[@]}"; do
      expected+="start $step"$'\n'
      [ "$step" = "$target" ] && break
    done
    expected+="ended $target on $signal"

    # A session and a process group of its own, as a terminal's job is, with
    # the signals such a job takes at their defaults.
    STOP_AT="$target" STEPS_LOG="$work/steps" STEPS_HOME="$work/home" PATH="$work/bin:$PATH" \
      setsid env --default-signal=INT,QUIT,HUP,TERM "$work/tree/scripts/test" --tests "among stand-ins" \
      >"$work/out" 2>&1 </dev/null &
    run_pid=$!
    session=$run_pid
    for _ in $(seq 300); do
      grep -qxF "start $target" "$work/steps" && break
      kill -0 "$run_pid" 2>/dev/null || break
      sleep 0.1
    done
    if ! grep -qxF "start $target" "$work/steps"; then
      fail "the step never started; steps: $(tr '\n' ';' <"$work/steps")"
      pkill -KILL -s "$session" 2>/dev/null
      wait "$run_pid"
      report
      continue
    fi

    kill -"$signal" -- "-$run_pid"
    for _ in $(seq 300); do
      kill -0 "$run_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$run_pid" 2>/dev/null; then
      fail "the test run did not stop"
      pkill -KILL -s "$session" 2>/dev/null
      wait "$run_pid"
      report
      continue
    fi
    # What was still running, and what the steps had done, when it stopped.
    left=$(pgrep -s "$run_pid" -a)
    done_steps=$(cat "$work/steps")
    wait "$run_pid"
    status=$?
    [ "$status" -eq "${expected_status[$signal]}" ] ||
      fail "status $status, not ${expected_status[$signal]}"
    [ -z "$left" ] || fail "stopped before its step had ended: $(tr '\n' ';' <<<"$left")"
    [ "$done_steps" = "$expected" ] ||
      fail "steps: $(tr '\n' ';' <<<"$done_steps"), not: $(tr '\n' ';' <<<"$expected")"
    if [[ $target == run* ]]; then
      home=$(cat "$work/home")
      if [ -z "$home" ] || [ -e "$home" ]; then
        fail "the runs' HOME ${home:-?} was left behind"
      fi
    fi
    pkill -KILL -s "$session" 2>/dev/null
    session=""
    report
  done
done

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "every case passed"
