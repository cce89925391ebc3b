# Writes the bash completion of the kestrum command from its help texts,
# the program's first and then one for each command: the commands, the
# program's options, and each command's options.
#   awk -f completion.awk kestrum.txt put.txt ... >kestrum
# (The help texts' form is described in manpage.awk.)

FNR == 1 { files++; name[files] = $3; next }
/^  [^ ]/ {
    term = $0
    sub(/^  /, "", term)
    sub(/  .*/, "", term)
    if (term !~ /^-/) {
        split(term, parts, " ")
        words[files] = words[files] " " parts[1]
        next
    }
    count = split(term, parts, ", ")
    for (i = 1; i <= count; i++) {
        split(parts[i], option, " ")
        words[files] = words[files] " " option[1]
    }
}

END {
    print "# bash completion of the kestrum command, made from its help texts by"
    print "# tools/cli/completion.awk: the commands, and each command's options."
    print "_kestrum() {"
    print "    local word=${COMP_WORDS[COMP_CWORD]} words"
    print "    if [ \"$COMP_CWORD\" -eq 1 ]; then"
    print "        words=\"" substr(words[1], 2) "\""
    print "    else"
    print "        case ${COMP_WORDS[1]} in"
    # Every command also takes --help, as the program's help says.
    for (i = 2; i <= files; i++) print "            " name[i] ") words=\"" substr(words[i], 2) " --help\" ;;"
    print "            *) return 0 ;;"
    print "        esac"
    print "        # Past the command only options are offered: names and texts are"
    print "        # the user's."
    print "        [[ $word == -* ]] || return 0"
    print "    fi"
    print "    COMPREPLY=($(compgen -W \"$words\" -- \"$word\"))"
    print "}"
    print "complete -F _kestrum kestrum"
}
