# Writes the manual page kestrum(1) from the command's help texts, the
# program's first and then one for each command, so that the page says what
# --help says and nothing else.
#   awk -v version=VERSION -f manpage.awk kestrum.txt put.txt ... >kestrum.1
#
# A help text is a usage line, then blocks parted by empty lines: paragraphs
# (lines at the margin) and lists, whose entries start "  TERM  what it is"
# and go on in lines indented further.

# A line of help text as roff: backslashes and hyphens escaped, and no line
# that roff would take for a request.
function roff(line) {
    gsub(/\\/, "\\\\e", line)
    gsub(/-/, "\\\\-", line)
    if (line ~ /^[.']/) line = "\\&" line
    return line
}

FNR == 1 {
    files++
    sub(/^usage: /, "")
    usage[files] = $0
    command[files] = $2
    blank = 0
    next
}
/^$/ {
    blank = 1
    if (summary != "") described = 1
    next
}
{
    # The program's first paragraph says what the command is, for NAME.
    if (files == 1 && !described) summary = summary (summary == "" ? "" : " ") $0
    if (/^  [^ ]/) {
        term = $0
        sub(/^  /, "", term)
        text = term
        sub(/  .*/, "", term)
        sub(/^[^ ]+( [^ ]+)*  +/, "", text)
        line = ".TP\n.B " roff(term) "\n" roff(text)
    } else if (/^   /) {
        line = roff(substr($0, match($0, /[^ ]/)))
    } else {
        line = (blank ? ".PP\n" : "") roff($0)
    }
    body[files] = body[files] line "\n"
    blank = 0
}

END {
    sub(/\.$/, "", summary)
    print ".TH KESTRUM 1 \"\" \"kestrum " version "\" \"User Commands\""
    print ".SH NAME"
    print "kestrum \\- " roff(tolower(substr(summary, 1, 1)) substr(summary, 2))
    print ".SH SYNOPSIS"
    print ".nf"
    for (i = 1; i <= files; i++) print roff(usage[i])
    print ".fi"
    print ".SH DESCRIPTION"
    printf "%s", body[1]
    print ".SH COMMANDS"
    for (i = 2; i <= files; i++) {
        print ".SS " command[i]
        print ".B " roff(usage[i])
        printf "%s", body[i]
    }
}
