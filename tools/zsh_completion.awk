# SPDX-License-Identifier: Apache-2.0
# PROGRAM --help | awk -v program=PROGRAM -f zsh_completion.awk > _PROGRAM
# A zsh completion of a program whose options CLI11 lists in its --help, made
# at build time from that --help, so that it offers each option the program
# takes and no other. An option's value completes to a file where its type
# is FILE or PATH; an option whose help names the form OPTION=FILE takes a
# file where its type is FILE, or PATH and its help speaks of a file (not an
# HTTP path); an option whose help names the form OPTION=FILE takes a file
# after "=" only; "..." after the type makes the option repeatable.

# Text in brackets (a description) or between colons (a message), with the
# characters that end it escaped, then single-quoted for the shell.
function bracketed(text) {
  gsub(/\\/, "\\\\", text)
  gsub(/\[/, "\\[", text)
  gsub(/\]/, "\\]", text)
  return text
}
function message(text) {
  gsub(/\\/, "\\\\", text)
  gsub(/:/, "\\:", text)
  return text
}
function quoted(text) {
  gsub(/'/, "'\\''", text)
  return "'" text "'"
}
function flush(    names, n, i, exclusion, repeat, entry, type, action, description, file_form, files) {
  if (head == "") return
  n = split(head_names, names, ",")
  type = head_type
  repeat = ""
  if (type ~ / \.\.\.$/) {
    repeat = "*"
    sub(/ \.\.\.$/, "", type)
  }
  description = bracketed(help)
  if (type == "") {
    action = ""
  } else {
    # A default CLI11 shows after the type: "PATH=/metrics".
    sub(/=.*/, "", type)
    files = type == "FILE" || (type == "PATH" && help ~ /file/)
    action = ":" message(type) ":" (files ? "_files" : "")
  }
  exclusion = ""
  if (head_names == "-h,--help" || head_names == "--version") {
    exclusion = "(- *)"
  } else if (n > 1 && repeat == "") {
    exclusion = "(" head_names ")"
    gsub(/,/, " ", exclusion)
  }
  for (i = 1; i <= n; i++) {
    file_form = names[i] "=FILE"
    if (type == "" && index(help, file_form) > 0) {
      # The option alone, or with a file after "=".
      entry = exclusion names[i] "=-[" description "]::file:_files"
    } else {
      entry = repeat exclusion names[i] "[" description "]" action
    }
    entries[++count] = quoted(entry)
  }
  head = ""
}
/^Options:/ { in_options = 1; next }
in_options && /^$/ { flush(); in_options = 0; next }
in_options && /^  -/ {
  flush()
  line = $0
  sub(/^  /, "", line)
  # Names and type, then the help after a run of blanks (or on the next line).
  split(line, parts, /   +/)
  head = parts[1]
  help = ""
  for (i = 2; i in parts; i++) help = help (help == "" ? "" : "   ") parts[i]
  delete parts
  head_names = head
  sub(/ .*/, "", head_names)
  head_type = substr(head, length(head_names) + 2)
  next
}
in_options && /^    / {
  line = $0
  sub(/^ +/, "", line)
  help = help (help == "" ? "" : " ") line
  next
}
END {
  flush()
  if (count == 0) {
    print "zsh_completion.awk: no option in the --help of " program > "/dev/stderr"
    exit 1
  }
  print "#compdef " program
  print "# SPDX-License-Identifier: Apache-2.0"
  print "# zsh completion of " program ", generated at build time from its --help."
  printf "_arguments -s -S"
  for (i = 1; i <= count; i++) printf " \\\n  %s", entries[i]
  print ""
}
