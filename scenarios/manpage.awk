# SPDX-License-Identifier: Apache-2.0
# awk -f manpage.awk README.md > body.md
# The scenario format's README as the body of fcp-scenario(5), in the
# Markdown that go-md2man reads: its title and comment dropped, its sections
# subsections of the page, and each table a list whose term is the row's
# first cell, its other cells named by their column, since a table as wide
# as the README's does not fit a terminal.

# The cells of a table row; "\|" is a bar inside a cell.
function cells(line, out,    n, i, cell, c) {
  sub(/^\|/, "", line)
  sub(/\|[ \t]*$/, "", line)
  n = 0
  cell = ""
  for (i = 1; i <= length(line); i++) {
    c = substr(line, i, 1)
    if (c == "\\" && substr(line, i + 1, 1) == "|") {
      cell = cell "|"
      i++
    } else if (c == "|") {
      out[++n] = trim(cell)
      cell = ""
    } else {
      cell = cell c
    }
  }
  out[++n] = trim(cell)
  return n
}
function trim(s) {
  gsub(/^[ \t]+|[ \t]+$/, "", s)
  return s
}

NR == 1 && /^<!--.*-->$/ { next }
!titled && /^# / { titled = 1; next }
/^## / { sub(/^## /, "### "); print; next }
/^\|/ {
  if (!in_table) {
    # The header row, then the row of dashes.
    columns = cells($0, header)
    in_table = 1
    rule = 1
    next
  }
  if (rule) { rule = 0; next }
  n = cells($0, row)
  text = ""
  for (i = 2; i <= n && i <= columns; i++) {
    if (row[i] == "") continue
    # A meaning needs no label.
    label = header[i] == "Meaning" ? "" : header[i] ": "
    text = text (text == "" ? "" : "; ") label row[i]
  }
  print (row[1] == "" ? "(none)" : row[1])
  print ": " (text == "" ? "-" : text)
  print ""
  next
}
{ in_table = 0; print }
