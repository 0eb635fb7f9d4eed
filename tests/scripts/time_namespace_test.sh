#!/usr/bin/env bash
# The test run's clocks (scripts/time-namespace): a start that is no whole
# number of seconds in range is refused with a French line, and a namespace
# made from inside another one starts its clocks where it was asked to, not
# where the machine's clocks plus the outer namespace's offsets would put
# them. Skipped (77) where no time namespace can be made.
#
#   time_namespace_test.sh PATH_TO_TIME_NAMESPACE
set -uo pipefail
helper=$1
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

for bad in "" abc 0 -5 1e3 " 7" "7 " 3.5 0x10 3153600001 99999999999; do
  said=$("$helper" "$bad" true 2>&1)
  status=$?
  if [ "$status" -ne 2 ] || [[ "$said" != *"nombre entier de secondes"* ]] || [[ "$said" != *"« $bad »"* ]]; then
    fail "start « $bad »: status $status, said: $said"
  fi
done

if ! unshare --time --fork -- true 2>/dev/null; then
  echo "no time namespace here (unshare --time needs root or CAP_SYS_ADMIN): the clocks' part is skipped"
  [ "$failures" -eq 0 ] && exit 77
  exit 1
fi

# The clocks a command of the helper reads, started at START from inside a
# namespace whose clocks run a million seconds ahead of the machine's: the
# offsets of a namespace count from the machine's clocks, so taking the
# outer clocks for the machine's would put the inner ones a million
# seconds off (or below zero, which the system refuses).
inner_clocks() {
  unshare --time --monotonic 1000000 --boottime 1000000 --fork -- "$helper" "$1" \
    perl -MTime::HiRes=clock_gettime,CLOCK_MONOTONIC,CLOCK_BOOTTIME \
    -e 'printf "%d %d\n", clock_gettime(CLOCK_MONOTONIC), clock_gettime(CLOCK_BOOTTIME)'
}
for start in 1 30 08 31536000; do
  asked=$((10#$start))
  read -r monotonic boot < <(inner_clocks "$start")
  # The clocks go on from the start while the command starts; an hour is
  # far more than that takes, and far less than the fault.
  for clock in "monotonic=${monotonic:-none}" "boot=${boot:-none}"; do
    value=${clock#*=}
    if ! [[ "$value" =~ ^[0-9]+$ ]] || [ "$value" -lt "$asked" ] || [ "$value" -ge $((asked + 3600)) ]; then
      fail "start $start from inside another namespace: the ${clock%%=*} clock read $value"
    fi
  done
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "every case passed"
