# Writes the bash completion of the kestrum command from its help texts,
# the program's first and then one for each command: the commands, the
# program's options, each command's options, files for an option whose
# value is a FILE, and the names of the live regions (from `kestrum list
# --json`) where a command's NAME must be one.
#   awk -f completion.awk kestrum.txt put.txt ... >kestrum
# (The help texts' form is described in manpage.awk.)

BEGIN {
    # The commands whose NAME is a live region's: always, or once the
    # option given here is on the line (put makes its region otherwise).
    live["get"] = "yes"
    live["watch"] = "yes"
    live["put"] = "--update"
}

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
        if (option[2] == "") continue
        valued[files] = valued[files] " " option[1]
        if (option[2] == "FILE") filed[files] = filed[files] " " option[1]
    }
}

END {
    for (i = 2; i <= files; i++) commands = commands " " name[i]
    print "# bash completion of the kestrum command, made from its help texts by"
    print "# tools/cli/completion.awk: the commands, each command's options, files"
    print "# for a FILE, and the live regions' names for a NAME that must be one."
    print ""
    print "# Adds the live regions' names that start with $1, as `kestrum list --json`"
    print "# gives them; a name that JSON has to escape is left out."
    print "_kestrum_names() {"
    print "    local name"
    print "    while IFS= read -r name; do"
    print "        [[ $name == \"$1\"* ]] && COMPREPLY+=(\"$name\")"
    print "    done < <(\"${COMP_WORDS[0]}\" list --json 2>/dev/null |"
    print "             sed -n 's/^[[ ]{\"name\": \"\\([^\"\\\\]*\\)\", \"capacity\": .*/\\1/p')"
    print "}"
    print ""
    print "_kestrum() {"
    print "    local word=${COMP_WORDS[COMP_CWORD]} previous=${COMP_WORDS[COMP_CWORD-1]}"
    print "    local words valued=\"\" filed=\"\" live=\"\" arguments=0 i"
    print "    COMPREPLY=()"
    print "    if [ \"$COMP_CWORD\" -eq 1 ]; then"
    print "        words=\"" substr(words[1], 2) "\""
    print "    else"
    print "        case ${COMP_WORDS[1]} in"
    # Every command also takes --help, as the program's help says.
    for (i = 2; i <= files; i++) {
        line = "            " name[i] ") words=\"" substr(words[i], 2) " --help\""
        if (valued[i] != "") line = line " valued=\"" substr(valued[i], 2) "\""
        if (filed[i] != "") line = line " filed=\"" substr(filed[i], 2) "\""
        if (name[i] in live) line = line " live=" live[name[i]]
        print line " ;;"
    }
    print "            help)"
    print "                [ \"$COMP_CWORD\" -eq 2 ] &&"
    print "                    COMPREPLY=($(compgen -W \"" substr(commands, 2) "\" -- \"$word\"))"
    print "                return 0 ;;"
    print "            *) return 0 ;;"
    print "        esac"
    print "        case \" $filed \" in *\" $previous \"*) COMPREPLY=($(compgen -f -- \"$word\")); return 0 ;; esac"
    print "        # Other values, and names and texts other than those of live"
    print "        # regions, are the user's."
    print "        case \" $valued \" in *\" $previous \"*) return 0 ;; esac"
    print "        if [[ $word != -* ]]; then"
    print "            # Only a command's first argument is a NAME."
    print "            for ((i = 2; i < COMP_CWORD; i++)); do"
    print "                case ${COMP_WORDS[i]} in"
    print "                    -?*)"
    print "                        [ \"${COMP_WORDS[i]}\" = \"$live\" ] && live=yes"
    print "                        case \" $valued \" in *\" ${COMP_WORDS[i]} \"*) ((i++)) ;; esac ;;"
    print "                    *) ((arguments++)) ;;"
    print "                esac"
    print "            done"
    print "            [ \"$live\" = yes ] && [ \"$arguments\" -eq 0 ] && _kestrum_names \"$word\""
    print "            return 0"
    print "        fi"
    print "    fi"
    print "    COMPREPLY=($(compgen -W \"$words\" -- \"$word\"))"
    print "}"
    print "complete -F _kestrum kestrum"
}
