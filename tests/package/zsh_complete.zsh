# SPDX-License-Identifier: Apache-2.0
# zsh -f zsh_complete.zsh COMPLETION_DIR FCPD_SIM LINE...
# Types each LINE, a tab and Enter into an interactive zsh under a pty whose
# completion functions come from COMPLETION_DIR, and prints the arguments
# that ran: fcpdiag and fcpd-sim are functions there that print theirs
# (fcpd-sim --help runs the real one, which its completion reads).
zmodload zsh/zpty || exit 1
dir=$1 sim=$2
shift 2
zpty -b z zsh -f -i
zpty -w z "PS1='> '; unsetopt zle_bracketed_paste 2>/dev/null; fpath=(${(q)dir} \$fpath);" \
  "autoload -Uz compinit; compinit -u -D; zstyle ':completion:*' menu no;" \
  "fcpdiag() { print -r -- \"RAN:\$*:END\" };" \
  "fcpd-sim() { if [[ \$1 == --help ]]; then ${(q)sim} --help; else print -r -- \"RAN:\$*:END\"; fi };" \
  "print READY"
zpty -r z out '*READY*' || exit 1
for line in "$@"; do
  zpty -n -w z "$line"$'\t'
  sleep 0.5
  zpty -n -w z $'\n'
  zpty -r z out '*RAN:*:END*' || exit 1
  out=${out##*RAN:}
  print -r -- "${out%%:END*}"
done
zpty -d z
