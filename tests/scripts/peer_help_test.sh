#!/usr/bin/env bash
# The test programs' command lines: "--help" is taken as "--aide" and "-h"
# are, and the help and the refusals read in French, where the option
# parser's own words are English.
#
#   peer_help_test.sh PEER_BUILD_DIR
set -uo pipefail
dir=$1
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# The option parser's English, none of which may show.
english='\b(Usage|TEXT|UINT|FLOAT|INT|REQUIRED|not expected|Run with|Expected|required|Could not|convert|Value|range)\b|Options:'

for program in varnel_test_host varnel_test_account_server; do
  for flag in --help --aide -h; do
    said=$("$dir/$program" "$flag" 2>&1)
    status=$?
    [ "$status" -eq 0 ] || fail "$program $flag: status $status"
    [[ "$said" == *"Utilisation : $program"* ]] || fail "$program $flag: no usage line: $said"
    [[ "$said" == *"affiche cette aide"* ]] || fail "$program $flag: no help line: $said"
    if grep -Eq "$english" <<<"$said"; then fail "$program $flag: English in the help: $(grep -E "$english" <<<"$said")"; fi
  done
  # Refused lines: said in French, with a status that is no success.
  for line in "--inconnue" "de trop" "--hosts" "--hosts=beaucoup"; do
    [ "$program" = varnel_test_host ] && line=${line/--hosts/--port}
    # shellcheck disable=SC2086
    said=$(timeout 10 "$dir/$program" $line 2>&1)
    status=$?
    [ "$status" -ne 0 ] && [ "$status" -ne 124 ] || fail "$program $line: status $status"
    [[ "$said" == *"(voir --aide)"* ]] || fail "$program $line: no French refusal: $said"
    if grep -Eq "$english" <<<"$said"; then fail "$program $line: English in the refusal: $said"; fi
  done
done
said=$("$dir/varnel_test_host" --perte 2 2>&1)
[[ "$said" == "erreur : --perte : nombre de 0 à 1 attendu, reçu « 2 » (voir --aide)" ]] || fail "--perte 2: $said"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "every case passed"
