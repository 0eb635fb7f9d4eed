#!/usr/bin/env bash
# The test run's tally check on crafted tallies: it passes only when every
# test of every program the build made ran, and says which program fell short.
#
#   check_tally_test.sh PATH_TO_CHECK
set -uo pipefail
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A build of two programs: test_a holds 5 tests in suites A1 (3) and A2 (2)
# and one disabled test in each suite; test_b holds 2 tests in B and none
# disabled.
build() {
  rm -rf "$work/programs"
  mkdir -p "$work/programs"
  printf 'test_a\ntest_b\n' >"$work/programs/list"
  echo "tests=5 disabled=2" >"$work/programs/test_a.count"
  echo "tests=2 disabled=0" >"$work/programs/test_b.count"
}
a1="test_a A1.* total=7 disabled=1 ran=3 passed=3 skipped=0 failed=0"
a2="test_a A2.* total=7 disabled=1 ran=2 passed=1 skipped=1 failed=0"
b="test_b B.* total=2 disabled=0 ran=2 passed=2 skipped=0 failed=0"

# expect NAME STATUS TEXT TALLY_LINES...: the check ends with STATUS and
# prints TEXT (on either stream).
expect() {
  local name=$1 status=$2 text=$3
  shift 3
  printf '%s\n' "$@" | sed '/^$/d' >"$work/tally"
  local said got
  said=$("$check" "$work/programs" "$work/tally" 2>&1)
  got=$?
  if [ "$got" -ne "$status" ] || [[ "$said" != *"$text"* ]]; then
    echo "FAIL: $name: status $got (expected $status), said:"
    echo "$said" | sed 's/^/    /'
    echo "    expected it to say: $text"
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
}

build
expect "every test of every program ran" 0 "7 tests ran (6 passed, 1 skipped, 2 disabled) in 3 suites of 2 programs" \
  "$a1" "$a2" "$b"
expect "the order of the lines makes no difference" 0 "7 tests ran (6 passed, 1 skipped, 2 disabled)" \
  "$b" "$a2" "$a1"
expect "an empty tally" 1 "test_a: 5 tests, none of them ran" ""
expect "a program left no line" 1 "test_b: 2 tests, none of them ran" "$a1" "$a2"
expect "a suite left no line" 1 "test_a: 5 tests, 3 of them ran" "$a1" "$b"
expect "a suite ran fewer tests than it holds" 1 "test_a: 5 tests, 4 of them ran" \
  "$a1" "test_a A2.* total=7 disabled=1 ran=1 passed=1 skipped=0 failed=0" "$b"
expect "a rerun's line stands for its suite" 0 "7 tests ran" \
  "test_a A1.* total=7 disabled=1 ran=0 passed=0 skipped=0 failed=0" "$a2" "$b" "$a1"
expect "a program holds another number of tests than its listing" 1 "test_b: listed with 2 tests, it ran holding 3" \
  "$a1" "$a2" "test_b B.* total=3 disabled=0 ran=2 passed=2 skipped=0 failed=0"
expect "a line from a program the build does not make" 1 "test_c: a line from a program the build does not make" \
  "$a1" "$a2" "$b" "test_c C.* total=1 disabled=0 ran=1 passed=1 skipped=0 failed=0"

# Every program the build makes runs at least one test: a count of none, or
# one that cannot be read, is no reason for a program to leave no line.
echo "tests=0 disabled=0" >"$work/programs/test_b.count"
expect "a program that counts no test and wrote no line" 1 "test_b: no test ran, and it counts none that runs" \
  "$a1" "$a2"
expect "a program that counts no test and ran none" 1 "test_b: no test ran, and it counts none that runs" \
  "$a1" "$a2" "test_b B.* total=0 disabled=0 ran=0 passed=0 skipped=0 failed=0"
for count in "" "tests= disabled=0" "tests=x disabled=0" "garbage"; do
  printf '%s' "$count" >"$work/programs/test_b.count"
  expect "a count that reads \"$count\"" 1 "test_b: its count of tests cannot be read" "$a1" "$a2"
done
printf 'test_a\n' >"$work/programs/list"
echo "tests=0 disabled=0" >"$work/programs/test_a.count"
expect "a build whose every program counts no test" 1 "test_a: no test ran, and it counts none that runs" ""
build

rm "$work/programs/test_b.count"
expect "a program whose tests were never listed" 1 "test_b: its tests were never listed" "$a1" "$a2" "$b"

: >"$work/programs/list"
expect "a build that names no program" 1 "names no test program" "$a1" "$a2" "$b"

# Disabled tests come from the listing, whatever the lines' own counts say
# (a process counts the disabled tests its filter matches).
build
echo "tests=2 disabled=3" >"$work/programs/test_b.count"
expect "disabled tests are counted per program" 1 "test_b: listed with 5 tests, it ran holding 2" "$a1" "$a2" "$b"
echo "tests=2 disabled=3" >"$work/programs/test_b.count"
expect "disabled tests of each program add up" 0 "7 tests ran (6 passed, 1 skipped, 5 disabled)" \
  "$a1" "$a2" "test_b B.* total=5 disabled=0 ran=2 passed=2 skipped=0 failed=0"

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "every case passed"
