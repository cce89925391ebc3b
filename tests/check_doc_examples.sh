#!/bin/sh
# The code examples of README.md, docs/ and hosts/README.md are the files
# of hosts/ that the tests run, so none can go stale: each fenced block of C,
# Python or C# follows a line "<!-- hosts/FILE -->" and is that file, whole.
# The one other kind, "<!-- include/kestrum.h -->", marks declarations
# each of which kestrum.h makes, as written there less its calling macros.
#   check_doc_examples.sh SOURCE-DIR
set -eu
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
blocks=0
for page in "$source/README.md" "$source"/docs/*.md "$source/hosts/README.md"; do
    # Writes each block to work/N, and its marked file and the page to work/N.from.
    awk -v work="$work" -v page="${page#"$source"/}" -v first=$((blocks + 1)) '
        BEGIN { n = first - 1 }
        /^```(c|python|csharp)$/ && !inside {
            inside = 1; n++
            from = previous ~ /^<!-- [^ ]+ -->$/ ? previous : "<!-- none -->"
            sub(/^<!-- /, "", from); sub(/ -->$/, "", from)
            print from, page > (work "/" n ".from")
            printf "" > (work "/" n)
            next
        }
        /^```$/ && inside { inside = 0; next }
        inside { print > (work "/" n) }
        { previous = $0 }
        END { print n > (work "/count") }' "$page"
    blocks=$(cat "$work/count")
done

n=0
while [ "$n" -lt "$blocks" ]; do
    n=$((n + 1))
    read -r from page <"$work/$n.from"
    case $from in
        hosts/*)
            cmp -s "$work/$n" "$source/$from" ||
                { echo "FAIL: $page: the block marked $from is not that file:"; diff "$source/$from" "$work/$n" | head -20; status=1; } ;;
        include/kestrum.h)
            sed 's/KESTRUM_API //; s/KESTRUM_CALL //' "$source/$from" >"$work/header"
            while IFS= read -r line; do
                grep -qxF "$line" "$work/header" || { echo "FAIL: $page: kestrum.h does not declare: $line"; status=1; }
            done <"$work/$n" ;;
        *) echo "FAIL: $page: a code block follows no <!-- hosts/FILE --> line: $(head -1 "$work/$n")"; status=1 ;;
    esac
done
[ "$blocks" -gt 0 ] || { echo "FAIL: no code blocks found"; status=1; }
[ "$status" -ne 0 ] || echo "$blocks code blocks, each a file that the tests run or kestrum.h's own words"
exit $status
