#!/bin/sh
# The kestrum command's manual page and bash completion, as the build made
# them from the help texts: the page renders without a warning, has the
# sections of a manual page, and it and the completion name every option
# that the command's --help names; the completion offers what it should
# where it should, the names of regions that other processes hold among it.
#   check_command_docs.sh TOOL MANUAL-PAGE COMPLETION
set -eu
tool=$1
page=$2
completion=$3
work=$(mktemp -d)
holders=""
trap 'for p in $holders; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
fail() { printf "FAIL: %s\n" "$*"; exit 1; }

warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man warns of $page: $warnings"
rendered=$(MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)

# The page's sections, in man-pages(7)'s order, its NAME line, and its
# EXIT STATUS as the program's --help states it.
sections=$(printf '%s\n' "$rendered" | sed -n 's/^\([A-Z][A-Z ]*\)$/\1/p' | tr '\n' ,)
[ "$sections" = "NAME,SYNOPSIS,DESCRIPTION,COMMANDS,EXIT STATUS,FILES,EXAMPLES,SEE ALSO," ] ||
    fail "the manual page's sections are $sections"
printf '%s\n' "$rendered" | grep -qx " *kestrum - hand short texts between processes by name" ||
    fail "the manual page's NAME line is not the short one"
# section HEADING: the words of that section of the rendered page, one line.
section() {
    printf '%s\n' "$rendered" | sed -n "/^$1\$/,/^[A-Z]/{/^[A-Z]/!p}" | tr -s ' \n' '  ' | sed 's/^ //; s/ $//'
}
stated=$("$tool" --help | sed -n '/^Exit status: /,/^$/p' | sed 's/^Exit status: //' | tr -s ' \n' '  ' | sed 's/ $//')
[ -n "$stated" ] && [ "$(section "EXIT STATUS")" = "$stated" ] ||
    fail "the manual page's EXIT STATUS is '$(section "EXIT STATUS")', --help's '$stated'"
for heading in FILES EXAMPLES "SEE ALSO"; do
    [ -n "$(section "$heading")" ] || fail "the manual page's $heading is empty"
done
section EXAMPLES | grep -q "kestrum get greeting" || fail "the manual page's EXAMPLES has no get"

# The completion runs the command by the name typed, as bash would find it.
mkdir "$work/bin"
ln -s "$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")" "$work/bin/kestrum"
# complete WORDS...: what the completion offers for the last word.
complete() {
    PATH="$work/bin:$PATH" bash -c \
        '. "$0"; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _kestrum; echo "${COMPREPLY[*]}"' "$completion" "$@"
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

# Regions that other processes hold, under names of this run's own: $p-one,
# $p-two, "$p two", and one with a quote that JSON escapes, which is not
# offered. A file for --password-file.
p="docs-$$"
for name in "$p-one" "$p-two" "$p two" "$p-\"quoted"; do
    "$tool" put --for 120 "$name" text 2>/dev/null &
    holders="$holders $!"
done
for try in $(seq 300); do
    [ "$("$tool" list --json | grep -c "\"name\": \"$p[- ]")" -eq 4 ] && break
    [ "$try" -lt 300 ] || fail "the regions of $p are not listed: $("$tool" list)"
    sleep 0.1
done
: >"$work/password"

# Each case: the words typed, then what is offered for the last one; both
# are expanded, as $p and $work are in them.
while IFS='|' read -r words expected; do
    # The words are split at spaces on purpose; an empty last word is "''".
    eval "set -- $words"
    eval "expected=\"$expected\""
    got=$(complete "$@")
    [ "$got" = "$expected" ] || fail "completing '$words' offered '$got', not '$expected'"
done <<'CASES'
kestrum ''|put get watch list bridge help --help --version
kestrum w|watch
kestrum --v|--version
kestrum put --u|--until-eof --update
kestrum put --size 10 --f|--for
kestrum get -|-n --no-newline --json --help
kestrum watch greeting --i|--interval
kestrum list --|--json --help
kestrum bridge --s|--server --sentinel --sentinel-user --sentinel-password-file --share
kestrum get $p|$p two $p-one $p-two
kestrum get -n $p-|$p-one $p-two
kestrum get $p-o|$p-one
kestrum get $p-none|
kestrum get $p-one $p|
kestrum watch --interval 20 -t $p-t|$p-two
kestrum watch --interval $p|
kestrum put $p|
kestrum put --update $p-|$p-one $p-two
kestrum put --size 10 --update $p-t|$p-two
kestrum put --update $p-one $p|
kestrum put greeting ''|
kestrum list $p|
kestrum bridge --password-file $work/pass|$work/password
kestrum bridge --sentinel-password-file $work/pass|$work/password
kestrum bridge --user $work/pass|
kestrum help w|watch
kestrum help ''|put get watch list bridge
kestrum help get ''|
kestrum fetch --|
CASES
echo "manual page and completion: every command and option"
