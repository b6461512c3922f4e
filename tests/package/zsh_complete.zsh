# SPDX-License-Identifier: Apache-2.0
# zsh -f zsh_complete.zsh COMPLETION_DIR LINE...
# Types each LINE, a tab and Enter into an interactive zsh under a pty whose
# completion functions come from COMPLETION_DIR, and prints the arguments
# that ran: fcpdiag, fcpd-sim and fcp-exporter are functions there that
# print theirs.
zmodload zsh/zpty || exit 1
dir=$1
shift
zpty -b z zsh -f -i
zpty -w z "PS1='> '; unsetopt zle_bracketed_paste 2>/dev/null; fpath=(${(q)dir} \$fpath);" \
  "autoload -Uz compinit; compinit -u -D; zstyle ':completion:*' menu no;" \
  "for p in fcpdiag fcpd-sim fcp-exporter; do functions[\$p]='print -r -- \"RAN:\$*:END\"'; done;" \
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
