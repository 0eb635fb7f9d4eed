#!/usr/bin/env bash
# scripts/run's seconds: anything but a whole number of seconds from 1 is
# refused with a French line and status 2, before the machine is set up or
# anything built; a whole number goes on to the build, which a stand-in
# cmake ends here.
#
#   run_options_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

mkdir "$work/bin"
cat >"$work/bin/cmake" <<EOS
#!/bin/sh
touch "$work/built"
exit 97
EOS
chmod +x "$work/bin/cmake"
# scripts/run with the stand-in cmake, into a build directory of its own;
# what it says on its standard error goes to said.
run() {
  rm -f "$work/built"
  PATH="$work/bin:$PATH" VARNEL_BUILD="$work/build" "$source_dir/scripts/run" "$@" >/dev/null 2>"$work/said"
}

for bad in "" abc 0 00 -5 +5 1.5 10s " 7" "7 " 1e3 0x10 --direct; do
  run --direct --secondes "$bad"
  status=$?
  said=$(cat "$work/said")
  expected="scripts/run : --secondes attend un nombre entier de secondes, à partir de 1 (reçu : « $bad »)"
  if [ "$status" -ne 2 ] || [ "$said" != "$expected" ] || [ -e "$work/built" ]; then
    fail "--secondes « $bad »: status $status, built: $([ -e "$work/built" ] && echo yes || echo no), said: $said"
  fi
done
run --secondes
status=$?
said=$(cat "$work/said")
if [ "$status" -ne 2 ] || [[ "$said" != *"--secondes attend un nombre entier de secondes"* ]] || [ -e "$work/built" ]; then
  fail "--secondes without its number: status $status, said: $said"
fi

for good in 1 08 99999999999999999999; do
  run --secondes "$good" --direct
  said=$(cat "$work/said")
  if [ ! -e "$work/built" ]; then
    fail "--secondes $good was not taken: said: $said"
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "every case passed"
