#!/bin/sh
# The kestrum command's manual page and bash completion, as the build made
# them from the help texts: the page renders without a warning, and it and
# the completion name every option that the command's --help names; the
# completion offers what it should where it should.
#   check_command_docs.sh TOOL MANUAL-PAGE COMPLETION
set -eu
tool=$1
page=$2
completion=$3
fail() { printf "FAIL: %s\n" "$*"; exit 1; }

warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man warns of $page: $warnings"
rendered=$(MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)

# complete WORDS...: what the completion offers for the last word.
complete() {
    bash -c '. "$0"; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _kestrum; echo "${COMPREPLY[*]}"' "$completion" "$@"
}

for command in put get watch list bridge; do
    options=$("$tool" "$command" --help | sed -n 's/^  \(-.*\)$/\1/p' | sed 's/   .*//' | tr ',' '\n' |
        awk '{ print $1 }')
    [ -n "$options" ] || fail "kestrum $command --help names no option"
    offered=" $(complete kestrum "$command" -) "
    for option in $options; do
        printf '%s\n' "$rendered" | grep -q -- "^ *\(-[a-z], \)\?$option\( \|,\|$\)" ||
            fail "the manual page does not describe $command's $option"
        case $offered in *" $option "*) ;; *) fail "kestrum $command - does not offer $option: $offered" ;; esac
    done
    printf '%s\n' "$rendered" | grep -q "^   $command$" || fail "the manual page has no section for $command"
done

# Each case: the words typed, then what is offered for the last one.
while IFS='|' read -r words expected; do
    # The words are split at spaces on purpose; an empty last word is "''".
    eval "set -- $words"
    got=$(complete "$@")
    [ "$got" = "$expected" ] || fail "completing '$words' offered '$got', not '$expected'"
done <<'CASES'
kestrum ''|put get watch list bridge --help --version
kestrum w|watch
kestrum --v|--version
kestrum put --u|--until-eof --update
kestrum put --size 10 --f|--for
kestrum get -|-n --no-newline --help
kestrum watch greeting --i|--interval
kestrum list --|--json --help
kestrum bridge --s|--server --share
kestrum get gr|
kestrum put greeting ''|
kestrum fetch --|
CASES
echo "manual page and completion: every command and option"
