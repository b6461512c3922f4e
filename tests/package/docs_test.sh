#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The man pages as man-db reads them: groff warns of nothing, lexgrog finds
# their NAME, they name no build or source tree, carry the date given (not
# the build's) and the sections an operator looks for; fcpdiag(1) documents
# each subcommand with every option and argument that its --help lists, and
# fcp-scenario(5) every section and table row of the scenario README.
#   docs_test.sh FCPDIAG MAN_DIR SOURCE_DIR BINARY_DIR DATE [CHANGELOG]
# CHANGELOG: the date came from its newest entry (no SOURCE_DATE_EPOCH).
set -uo pipefail
fcpdiag=$1 man_dir=$2 source_dir=$3 binary_dir=$4 date=$5 changelog=${6-}
failures=0
fail() {
  echo "docs: $*" >&2
  failures=$((failures + 1))
}
if [[ -n $changelog ]]; then
  entry_date=$(sed -n 's/^ -- .*>  //p' "$changelog" | head -1)
  expected=$(date -u -d "$entry_date" +%F)
  [[ $date == "$expected" ]] || fail "the pages' date $date is not the changelog's $expected"
fi
render() {
  LC_ALL=C.UTF-8 MANWIDTH=${2:-80} man --warnings -E UTF-8 -l "$1"
}

month_year=$(LC_ALL=C date -u -d "$date" '+%B %Y')
for page in "$man_dir"/fcpdiag.1 "$man_dir"/fcpd-sim.1 "$man_dir"/fcp-exporter.1 \
  "$man_dir"/fcp-scenario.5; do
  name=$(basename "$page")
  [[ -f $page ]] || { fail "$name not built"; continue; }
  warnings=$(render "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "$name: man --warnings: $warnings"
  lexgrog "$page" >/dev/null || fail "$name: lexgrog finds no NAME section"
  for tree in "$source_dir" "$binary_dir"; do
    ! grep -qF "$tree" "$page" || fail "$name names $tree"
  done
  th=$(grep -m1 '^\.TH' "$page")
  [[ $th == *"\"$date\""* || $th == *"\"$month_year\""* ]] || fail "$name: not dated $date: $th"
  case $name in
    fcp-scenario.5) sections=(SYNOPSIS FILES "SEE ALSO") ;;
    fcp-exporter.1) sections=("EXIT STATUS" ENVIRONMENT FILES "SEE ALSO") ;;
    *) sections=("EXIT STATUS" ENVIRONMENT FILES "SEE ALSO" EXAMPLES) ;;
  esac
  for section in "${sections[@]}"; do
    grep -Eq "^\.SH \"?$section\"?\$" "$page" || fail "$name has no $section section"
  done
done

# The programs' pages point to the scenario format's.
for name in fcpdiag.1 fcpd-sim.1; do
  sed -n '/^\.SH "\{0,1\}SEE ALSO/,/^\.SH/p' "$man_dir/$name" | grep -q '^\.BR fcp\\-scenario (5)' ||
    fail "$name: SEE ALSO names no fcp-scenario(5)"
done
# fcp-scenario(5) holds all of the README: each of its sections, and each
# row of its tables as an entry (the tables become lists).
scenario_page=$man_dir/fcp-scenario.5
readme=$source_dir/scenarios/README.md
while read -r heading; do
  grep -qxF ".SS $heading" "$scenario_page" || fail "fcp-scenario.5 has no section $heading"
done < <(sed -n 's/^## //p' "$readme")
rows=$(grep -c '^|' "$readme")
tables=$(grep -c '^|---' "$readme")
entries=$(sed -n '/^\.SH DESCRIPTION/,/^\.SH FILES/p' "$scenario_page" | grep -c '^\.TP')
(( entries == rows - 2 * tables )) ||
  fail "fcp-scenario.5 has $entries entries for the README's $((rows - 2 * tables)) table rows"

# A subcommand's entry in the rendered SUBCOMMANDS section: its line and
# everything indented below it.
rendered=$(render "$man_dir/fcpdiag.1" 250 2>/dev/null)
entry() {
  awk -v wanted="$1" '/^[A-Z]/ { on = ($0 == "SUBCOMMANDS"); next }
    on && /^       [a-z]/ { current = $1 } on && current == wanted' <<<"$rendered"
}
subcommands=$("$fcpdiag" --help | awk '/^Subcommands:/ { on = 1; next } on && /^  [a-z]/ { print $1 }')
[[ -n $subcommands ]] || fail "fcpdiag --help lists no subcommand"
for sub in $subcommands; do
  text=$(entry "$sub")
  [[ -n $text ]] || { fail "fcpdiag.1 has no entry for $sub"; continue; }
  # Options (less --help) and positional arguments, as CLI11 lists them.
  names=$("$fcpdiag" "$sub" --help | awk '
    /^(Options|Positionals):/ { on = 1; next } /^[A-Z][a-z]*:/ { on = 0 }
    on && /^  [^ ]/ { print $1 }' | tr ',' '\n' | grep -v -e '^-h$' -e '^--help$')
  for name in $names; do
    grep -qF -- "$name" <<<"$text" || fail "fcpdiag.1: $sub documents no $name"
  done
done
for name in $("$fcpdiag" --help | awk '/^Options:/ { on = 1; next } /^[A-Z][a-z]*:/ { on = 0 }
    on && /^ +-/ { print $1 }' | tr ',' '\n'); do
  grep -qE -- "^       .*$name" <<<"$rendered" || fail "fcpdiag.1 documents no global $name"
done

if ((failures)); then
  echo "docs: $failures failures" >&2
  exit 1
fi
echo "docs: the man pages are clean and document every subcommand"
