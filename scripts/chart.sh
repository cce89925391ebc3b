#!/bin/sh
# Draws docs/benchmark.svg from the run that scripts/bench.sh wrote to
# build/bench-results.txt: for each case timed at several text sizes, the
# time per call of the library, the floor and Boost against the text size,
# on both builds, on log scales. One panel per case and region size.
set -eu
cd "$(dirname "$0")/.."
. scripts/setup.sh

results=build/bench-results.txt
if [ ! -f "$results" ]; then
    echo "No $results: run sh scripts/bench.sh first." >&2
    exit 1
fi
mkdir -p docs

# A row is: build, case, text size, region size where there is one,
# library ns, floor ns, ratio, and natively Boost ns. It is read from the
# right, as a case's name has spaces in it; the awk program writes the
# gnuplot script.
awk -v output=docs/benchmark.svg '
function is_unit(word) { return word == "B" || word == "KiB" || word == "MiB" }
function bytes(count, unit) { return count * (unit == "MiB" ? 1048576 : unit == "KiB" ? 1024 : 1) }

($1 == "native" || $1 == "win32") && $NF ~ /^[0-9.e+-]+x?$/ {
    last = NF
    boost = "NaN"
    if ($last !~ /x$/) boost = $(last--)
    floor_ns = $(last - 1)
    library_ns = $(last - 2)
    last -= 3
    region = ""
    if (is_unit($last) && is_unit($(last - 2))) {
        region = $(last - 1) " " $last
        last -= 2
    }
    if (!is_unit($last)) next
    text = bytes($(last - 1), $last)
    label[text] = $(last - 1) " " $last
    last -= 2
    name = $2
    for (i = 3; i <= last; i++) name = name " " $i

    panel = name SUBSEP region
    if (!(panel in sizes)) {
        order[++panel_count] = panel
        title[panel] = region == "" ? name : name "\\n{/*0.85 " region " region}"
        sizes[panel] = 0
    }
    if (!((panel, text) in seen)) {
        seen[panel, text] = 1
        sizes[panel]++
        tics[panel] = tics[panel] (sizes[panel] > 1 ? ", " : "") "\"" label[text] "\" " text
    }
    points[panel, $1] = points[panel, $1] text " " library_ns " " floor_ns " " boost "\n"
    if (boost != "NaN") has_boost[panel, $1] = 1
}

END {
    split("native win32", builds, " ")
    dash["native"] = 1; dash["win32"] = 2
    point["native"] = 7; point["win32"] = 5
    colour[2] = "#1f77b4"; colour[3] = "#ff7f0e"; colour[4] = "#2ca02c"

    shown = 0
    for (p = 1; p <= panel_count; p++) if (sizes[order[p]] > 1) panels[++shown] = order[p]
    columns = 3
    rows = int((shown + columns) / columns)  # with one place more for the key
    print "set encoding utf8; set micro"
    printf "set terminal svg size %d,%d font \"sans,11\" background rgb \"white\"\n", columns * 400, rows * 300 + 40
    printf "set output \"%s\"\n", output
    printf "set multiplot layout %d,%d title \"Time per call against text size\" font \"sans,14\"\n", rows, columns
    print "set logscale xy"
    print "set format y \"%.0s %cs\""
    print "set grid xtics ytics lc rgb \"#dddddd\""
    print "set key off"

    for (p = 1; p <= shown; p++) {
        panel = panels[p]
        plots = ""
        for (b = 1; b <= 2; b++) {
            build = builds[b]
            if (!((panel, build) in points)) continue
            block = "$p" p build
            printf "%s << EOD\n%sEOD\n", block, points[panel, build]
            for (column = 2; column <= 4; column++) {
                if (column == 4 && !((panel, build) in has_boost)) continue
                plots = plots (plots == "" ? "" : ", ") sprintf("%s using 1:($%d*1e-9) with linespoints lw 2 dt %d pt %d ps 0.8 lc rgb \"%s\"", block, column, dash[build], point[build], colour[column])
            }
        }
        printf "set title \"%s\"\n", title[panel]
        printf "set xtics (%s)\n", tics[panel]
        print "set offsets graph 0.1, graph 0.1, 0, 0"
        print "plot " plots
    }

    # The key, alone in the last place: lines that fall outside its range.
    print "unset logscale; unset border; unset tics; unset grid; unset title; set offsets 0, 0, 0, 0"
    print "set xrange [0:1]; set yrange [0:1]"
    print "set key center center Left reverse spacing 1.4 samplen 4"
    printf "plot 2 with lines lw 2 lc rgb \"%s\" title \"library\", ", colour[2]
    printf "2 with lines lw 2 lc rgb \"%s\" title \"floor (bare platform calls)\", ", colour[3]
    printf "2 with lines lw 2 lc rgb \"%s\" title \"Boost.Interprocess (native only)\", ", colour[4]
    print "2 with linespoints lw 2 dt 1 pt 7 lc rgb \"black\" title \"native\", 2 with linespoints lw 2 dt 2 pt 5 lc rgb \"black\" title \"win32 (under Wine)\""
    print "unset multiplot"
}' "$results" | gnuplot
echo "Drew docs/benchmark.svg from $results"
