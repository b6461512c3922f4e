#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# fcpdiag's bash and zsh completions, driven as the shells drive them, on the
# lines where the old completion went wrong (--count offered where it is
# refused, no file after capture -o), and checked against what the program
# itself takes: each subcommand completes to exactly the options of its
# --help and of the tool's. The zsh completions of fcpd-sim and fcp-exporter
# (made from their --help) on a few lines, and holding each option of it.
#   completion_test.sh FCPDIAG FCPD_SIM BASH_COMPLETION ZSH_COMPLETION_DIR [FCP_EXPORTER]
set -uo pipefail
fcpdiag=$(realpath "$1") sim=$(realpath "$2") bash_completion=$(realpath "$3")
zsh_dir=$(realpath "$4") exporter=${5:+$(realpath "$5")}
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
touch out-file.json climbing.json
# On the PATH, as an installed fcpdiag is (a completion may run it).
mkdir bin && ln -s "$fcpdiag" bin/fcpdiag && export PATH=$PWD/bin:$PATH
failures=0
fail() {
  echo "completion: $*" >&2
  failures=$((failures + 1))
}

# line | what bash offers | the line zsh leaves
cases=(
  "fcpdiag rls-g|rls-get|rls-get"
  "fcpdiag --j|--json|--json"
  "fcpdiag --node 3 rls-g|rls-get|--node 3 rls-get"
  "fcpdiag rls-get --co||rls-get --co"
  "fcpdiag watch --co|--count|watch --count"
  "fcpdiag watch 1 --int|--interval|watch 1 --interval"
  "fcpdiag capture -o out-f|out-file.json|capture -o out-file.json"
  "fcpdiag capture --output out-f|out-file.json|capture --output out-file.json"
  "fcpdiag capture --with|--with-scsi|capture --with-scsi"
  "fcpdiag --sim=clim|climbing.json|--sim=climbing.json"
)

# bash, bare and with the bash-completion library loaded (as operators have it).
bash_complete() {
  local with_library=$1
  shift
  bash --norc --noprofile -c '
    [[ $1 == yes && -r /usr/share/bash-completion/bash_completion ]] &&
      source /usr/share/bash-completion/bash_completion
    source "$2"
    shift 2
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="${*// = /=}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _fcpdiag
    printf "%s\n" "${COMPREPLY[@]}" | sort | xargs' _ "$with_library" "$bash_completion" "$@"
}
for library in no yes; do
  for case in "${cases[@]}"; do
    IFS='|' read -r line offered _ <<<"$case"
    # Words as bash splits them: '=' is a word of its own (COMP_WORDBREAKS).
    read -ra words <<<"${line//=/ = }"
    got=$(bash_complete "$library" "${words[@]}")
    [[ $got == "$offered" ]] || fail "bash (library: $library): '$line' offered '$got', not '$offered'"
  done
done

# Every subcommand's options against the program's own --help.
long_options() {
  awk '/^Options:/ { on = 1; next } /^[A-Z][a-z]*:/ { on = 0 } on && /^ +-/ { print $1 }' |
    tr ',' '\n' | grep -- '^--'
}
subcommands=$("$fcpdiag" --help | awk '/^Subcommands:/ { on = 1; next } on && /^  [a-z]/ { print $1 }')
[[ -n $subcommands ]] || fail "fcpdiag --help lists no subcommand"
globals=$("$fcpdiag" --help | long_options)
for sub in $subcommands; do
  expected=$({
    echo "$globals"
    echo "--sim="
    "$fcpdiag" "$sub" --help | long_options
  } | sort -u | xargs)
  got=$(bash_complete no fcpdiag "$sub" --)
  [[ $got == "$expected" ]] || fail "bash: '$sub --' offered '$got', not '$expected'"
done
expected=$(printf '%s\n' $subcommands | sort | xargs)
got=$(bash_complete no fcpdiag "")
[[ $got == "$expected" ]] || fail "bash: the subcommands offered are '$got', not '$expected'"

# zsh under a pty: the line as completion leaves it.
if command -v zsh >/dev/null; then
  lines=()
  expected=()
  for case in "${cases[@]}"; do
    IFS='|' read -r line _ left <<<"$case"
    lines+=("$line")
    expected+=("$left")
  done
  # line|the line zsh leaves
  programs=(
    "fcpd-sim --scen|--scenario"
    "fcpd-sim --scenario clim|--scenario climbing.json"
    "fcpd-sim --node 1 --ready|--node 1 --ready-fd"
  )
  [[ -z $exporter ]] || programs+=(
    "fcp-exporter --web.c|--web.config.file"
    "fcp-exporter --textfile out-f|--textfile out-file.json"
    "fcp-exporter --sim=clim|--sim=climbing.json"
    "fcp-exporter --listen :1 --web.l|--listen :1 --web.listen-address"
  )
  for case in "${programs[@]}"; do
    lines+=("${case%%|*}")
    expected+=("${case#*|}")
  done
  mapfile -t got < <(timeout 60 zsh -f "$here/zsh_complete.zsh" "$zsh_dir" "${lines[@]}")
  for i in "${!lines[@]}"; do
    # zsh leaves a space after a completed word.
    left=${got[i]-}
    left=${left% }
    [[ $left == "${expected[i]}" ]] || fail "zsh: '${lines[i]}' left '$left', not '${expected[i]}'"
  done
else
  fail "zsh is not installed (scripts/setup installs it)"
fi

# fcpd-sim's and fcp-exporter's zsh completions hold every option of their --help.
for program in "$sim" $exporter; do
  name=$(basename "$program")
  [[ -f $zsh_dir/_$name ]] || { fail "zsh: no _$name"; continue; }
  for option in $("$program" --help | long_options); do
    grep -qE -- "^  '\\*?(\([^)]*\))?$option(=-)?\[" "$zsh_dir/_$name" ||
      fail "zsh: _$name does not complete $option"
  done
done

if ((failures)); then
  echo "completion: $failures failures" >&2
  exit 1
fi
echo "completion: bash and zsh complete as fcpdiag parses"
