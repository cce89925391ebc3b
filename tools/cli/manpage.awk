# Writes the manual page kestrum(1) from the command's help texts, the
# program's first and then one for each command, and last the page's own
# parts (manual.txt), so that the page says what --help says and only adds
# what a manual page has beside it.
#   awk -v version=VERSION -f manpage.awk kestrum.txt put.txt ... manual.txt >kestrum.1
#
# A help text is a usage line, then blocks parted by empty lines: paragraphs
# (lines at the margin) and lists, whose entries start "  TERM  what it is"
# (or "  TERM" alone) and go on in lines indented further. The program's paragraph that starts
# "Exit status: " is the page's EXIT STATUS. manual.txt starts with the
# page's NAME line instead, and each of its lines "heading:" starts a
# section of the page, in the page's order, made of such blocks.

# A line of help text as roff: backslashes and hyphens escaped, and no line
# that roff would take for a request.
function roff(line) {
    gsub(/\\/, "\\\\e", line)
    gsub(/-/, "\\\\-", line)
    if (line ~ /^[.']/) line = "\\&" line
    return line
}

FNR == 1 && !/^usage: / {
    name_line = $0
    in_manual = 1
    next
}
FNR == 1 {
    files++
    sub(/^usage: /, "")
    usage[files] = $0
    command[files] = $2
    part = files
    blank = 0
    next
}
/^$/ {
    blank = 1
    if (files == 1 && !in_manual) part = 1
    next
}
in_manual && /^[a-z][a-z ]*:$/ {
    sections++
    sub(/:$/, "")
    part = "section " sections
    heading[part] = toupper($0)
    blank = 0
    next
}
{
    if (files == 1 && !in_manual && blank && sub(/^Exit status: /, "")) {
        part = "exit status"
        blank = 0
    }
    if (/^  [^ ]/) {
        term = $0
        sub(/^  /, "", term)
        text = term
        sub(/  .*/, "", term)
        sub(/^[^ ]+( [^ ]+)*  +/, "", text)
        # A term too long for its column has its words on the lines below.
        line = ".TP\n.B " roff(term) (text == term ? "" : "\n" roff(text))
    } else if (/^   /) {
        line = roff(substr($0, match($0, /[^ ]/)))
    } else {
        line = (blank ? ".PP\n" : "") roff($0)
    }
    body[part] = body[part] line "\n"
    blank = 0
}

END {
    print ".TH KESTRUM 1 \"\" \"kestrum " version "\" \"User Commands\""
    print ".SH NAME"
    print roff(name_line)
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
    print ".SH EXIT STATUS"
    printf "%s", body["exit status"]
    for (i = 1; i <= sections; i++) {
        print ".SH " heading["section " i]
        printf "%s", body["section " i]
    }
}
