#!/bin/sh
# Names that Windows makes one object are one region with one turn: two
# writers, each through its own name and each in its own ANSI code page,
# rewrite the region at once while a reader follows it, and no read is ever
# a mix of two texts. Each process is the test program in its child role,
# started under the Unix locale that gives it its code page.
#   sh check_object_names.sh RUNNER TEST_PROGRAM
set -eu
runner=$1
program=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The child role's string fields: "x" and the bytes in hex.
field() { printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n' | sed 's/^/x/'; }

# child LOCALE: the test program in its child role, in that locale's code
# page, answering the requests on its standard input.
child() { LC_ALL=$1 "$runner" "$program" --child; }
# reply FILE: a child's first reply, without the carriage return Wine adds.
reply() { head -n 1 "$1" | tr -d '\r'; }
# ask_reader REQUEST: sends REQUEST to the reader started below and waits
# for its reply, which it prints; fails after 30 s.
ask_reader() {
    asked=$(($(wc -l <"$work/reader") + 1))
    printf '%s\n' "$1" >&3
    tries=0
    until [ "$(wc -l <"$work/reader")" -ge $asked ]; do
        [ $tries -lt 300 ] || { echo "the reader did not answer: $1"; exit 1; }
        sleep 0.1
        tries=$((tries + 1))
    done
    sed -n "${asked}p" "$work/reader" | tr -d '\r'
}

length=16000
failed=0
# LOCALE_A NAME_A LOCALE_B NAME_B WHAT, names as printf formats.
while read -r locale_a name_a locale_b name_b what; do
    tag="kestrum-names-$$-$(printf '%s' "$what" | tr -c 'a-z0-9' '-')"
    a=$(field "$(printf "$name_a" "$tag")")
    b=$(field "$(printf "$name_b" "$tag")")
    # One writer through each name, a reader through the first. A program
    # may take seconds to start under Wine on a busy machine, so the reader
    # is running before the writers start, and watches from the moment it
    # reads the region whole, while their 4 s of writes go on.
    mkfifo "$work/reader.in"
    : >"$work/reader"
    child "$locale_a" <"$work/reader.in" >>"$work/reader" &
    exec 3>"$work/reader.in"
    ask_reader "read $a" >/dev/null
    printf 'churn %s %s 0 4000\n' "$a" $length | child "$locale_a" >"$work/a" &
    printf 'churn %s %s 2 4000\n' "$b" $length | child "$locale_b" >"$work/b" &
    tries=0
    until ask_reader "read $a" | grep -q '^0 '; do
        [ $tries -lt 300 ] || { echo "$what: the writers did not start"; exit 1; }
        sleep 0.1
        tries=$((tries + 1))
    done
    ask_reader "watch $a $length 0 2500" >"$work/watch"
    exec 3>&-
    wait
    rm "$work/reader.in"
    # The two names reach one region: what is written through one is read
    # through the other while the writer holds it.
    mkfifo "$work/requests"
    child "$locale_b" <"$work/requests" >"$work/joined" &
    exec 3>"$work/requests"
    printf 'write %s 64 %s\n' "$b" "$(field joined)" >&3
    tries=0
    until [ -s "$work/joined" ] || [ $tries -ge 300 ]; do sleep 0.1; tries=$((tries + 1)); done
    printf 'read %s\n' "$a" | child "$locale_a" >"$work/read"
    exec 3>&-
    wait
    rm "$work/requests"

    read -r reads mixes read_failures <<REPLY
$(reply "$work/watch")
REPLY
    echo "$what: $reads reads, $mixes mixed, $read_failures failed;" \
        "writes and failures $(reply "$work/a") and $(reply "$work/b"); read back: $(reply "$work/read")"
    if [ "$mixes" -ne 0 ] || [ "$reads" -le "$read_failures" ] || [ "$(reply "$work/read")" != "0 $(field joined)" ]; then
        echo "FAILED: $what"
        failed=1
    fi
done <<'EOF'
en_US.UTF-8 %s-wname en_US.UTF-8 Local\\%s-wname the Local prefix
ja_JP.UTF-8 %s-n\202 ja_JP.UTF-8 %s-n\203 two bytes that code page 932 makes one character
en_US.UTF-8 %s-k\200 ru_RU.UTF-8 %s-k\210 the euro sign of code pages 1252 and 1251
EOF
exit $failed
