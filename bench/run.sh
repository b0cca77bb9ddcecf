#!/usr/bin/env bash
# Whole-run benchmark: the program against the I/O floor (cp of the same
# output) and against the plain build, for n = 10000 generated points, then
# one run on the largest real point set. Prints medians, ratios, line rates,
# the time per line and peak resident memory; then the micro-benchmarks and
# the library's calls on the same generated points, whose time per distance
# stands beside the program's time per line. Figures only: nothing here
# passes or fails.
#
#   bash bench/run.sh [n]      (from the repository root)
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-10000}
root=$PWD
build=$root/build/bench
work=$root/build/bench-run

for tool in hyperfine /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing $tool (Debian packages hyperfine, time)"; exit 2; }
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPMEDIAN_BUILD_TESTS=OFF \
    -DPMEDIAN_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target distance_matrix distance_matrix_plain make_points micro_bench \
    library_bench >/dev/null

rm -rf "$work"
mkdir -p "$work"
cd "$work"
"$build/make_points" "$n" > pmedian.txt
cp pmedian.txt points.txt
lines=$((n * (n - 1) / 2))
"$build/distance_matrix" </dev/null >/dev/null || true
bytes=$(stat -c %s pmedian.dat)
echo "n = $n: $lines lines, $bytes bytes"

# Each timed run writes a new file: the old one is removed before it starts.
hyperfine -i --warmup 1 --runs 10 --export-json times.json \
    -n program --prepare 'rm -f pmedian.dat' "$build/distance_matrix </dev/null" \
    -n cp-floor --prepare 'rm -f copy.dat' 'cp pmedian.dat copy.dat'
hyperfine -i --runs 3 --export-json plain.json \
    -n plain --prepare 'rm -f pmedian.dat' "$build/distance_matrix_plain </dev/null"

median() { python3 -c "import json,sys; r={x['command']:x['median'] for f in sys.argv[2:] for x in json.load(open(f))['results']}; print(r[sys.argv[1]])" "$1" times.json plain.json; }
program=$(median program)
floor=$(median cp-floor)
plain=$(median plain)
# The program always exits with status 1, which is not a failure here.
peak_kb() {
    rm -f pmedian.dat
    { /usr/bin/time -v "$@" </dev/null 2>&1 >/dev/null || true; } |
        awk -F': ' '/Maximum resident/ {print $2}'
}
program_kb=$(peak_kb "$build/distance_matrix")
python3 - "$program" "$floor" "$plain" "$lines" "$program_kb" "$n" <<'PY'
import sys
program, floor, plain, lines, kb, n = map(float, sys.argv[1:])
print(f"median program {program:.3f} s, cp floor {floor:.3f} s, plain {plain:.3f} s")
print(f"program / floor = {program / floor:.2f}x, plain / program = {plain / program:.1f}x")
print(f"{lines / program / 1e6:.1f} million lines/s, {program / lines * 1e9:.2f} ns per line")
print(f"peak resident memory {kb / 1024:.1f} MiB (budget 16 MiB + 8n = {(16 * 2**20 + 8 * n) / 2**20:.1f} MiB)")
PY
rm -f pmedian.dat copy.dat

# Fixed costs: start-up on an empty point file against /bin/true, and the
# time per line at the sizes most instances have against that at n.
echo "0 0" > pmedian.txt
hyperfine -N -i --warmup 5 --runs 200 --export-json startup.json \
    -n startup --prepare 'rm -f pmedian.dat' "$build/distance_matrix" \
    -n true /bin/true
for small in 1000 3000; do
    "$build/make_points" "$small" > pmedian.txt
    hyperfine -N -i --warmup 3 --runs 30 --export-json "n$small.json" \
        -n "n$small" --prepare 'rm -f pmedian.dat' "$build/distance_matrix"
done
python3 - "$program" "$lines" <<'PY'
import json, sys
program, lines = float(sys.argv[1]), float(sys.argv[2])
def median(file, name):
    return {x['command']: x['median'] for x in json.load(open(file))['results']}[name]
startup, true = median('startup.json', 'startup'), median('startup.json', 'true')
print(f"start-up (n = 0) {startup * 1e3:.2f} ms, /bin/true {true * 1e3:.2f} ms: {startup / true:.2f}x")
# The time per line beyond start-up, as the work grows with the lines.
per_line = (program - startup) / lines
print(f"beyond start-up: {per_line * 1e9:.2f} ns per line at the n above")
for small in (1000, 3000):
    t = median(f'n{small}.json', f'n{small}')
    ns = (t - startup) / (small * (small - 1) / 2) * 1e9
    print(f"n = {small}: {t * 1e3:.2f} ms, {ns:.2f} ns per line beyond start-up, "
          f"{ns / (per_line * 1e9):.2f}x that at the n above")
PY
rm -f pmedian.dat

data=$root/../shared/data/usa13509.txt
if [ -f "$data" ]; then
    cp "$data" pmedian.txt
    echo "usa13509 (91,239,786 lines):"
    hyperfine -i --runs 1 --prepare 'rm -f pmedian.dat' "$build/distance_matrix </dev/null"
    rm -f pmedian.dat
fi

echo "micro-benchmarks:"
"$build/bench/micro_bench" --benchmark_min_time=0.2
echo "the library's calls on the same $n points (medians of 5 runs):"
"$build/bench/library_bench" --points=points.txt --benchmark_min_time=0.2 \
    --benchmark_repetitions=5 --benchmark_report_aggregates_only=true |
    grep -v -E '_(mean|stddev|cv) '
cd "$root"
rm -rf "$work"
