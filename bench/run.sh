#!/usr/bin/env bash
# Whole-run benchmark: the program against the I/O floor (cp of the same
# output) for n = 10000 generated points, its start-up against /bin/true, its
# time per line at n = 1000 and 3000 against that at n = 10000, and the plain
# build; then one run on the largest real point set. Prints medians, ratios,
# line rates, user and system time and peak resident memory; then the
# micro-benchmarks and the library's calls on the same generated points, whose
# time per distance stands beside the program's time per line. Figures only:
# nothing here passes or fails.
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

# The program against cp of its own output (the I/O floor), start-up on an
# empty point file against /bin/true, and the sizes most instances have, all
# timed in turn round after round (bench/interleaved.py) so that the drift of
# a shared machine touches each alike. Each timed run writes a new file: the
# old one is removed before it starts.
mv pmedian.dat copy-source.dat
for size in 0 1000 3000; do
    mkdir -p "n$size"
    if [ "$size" = 0 ]; then echo "0 0" > n0/pmedian.txt; else "$build/make_points" "$size" > "n$size/pmedian.txt"; fi
done
program_path=$build/distance_matrix
python3 - "$work" "$program_path" > cases.json <<'PY'
import json, sys
work, program = sys.argv[1:]
def case(name, argv, cwd, remove, per_round=1):
    return {"name": name, "argv": argv, "cwd": cwd, "remove": remove, "per_round": per_round}
print(json.dumps([
    case("program", [program], work, ["pmedian.dat"]),
    case("cp-floor", ["/bin/cp", "copy-source.dat", "copy.dat"], work, ["copy.dat"]),
    case("n0", [program], f"{work}/n0", ["pmedian.dat"], 10),
    case("true", ["/bin/true"], work, [], 10),
    case("n1000", [program], f"{work}/n1000", ["pmedian.dat"], 3),
    case("n3000", [program], f"{work}/n3000", ["pmedian.dat"], 2),
]))
PY
python3 "$root/bench/interleaved.py" times.json 20 < cases.json
hyperfine -i --runs 3 --export-json plain.json \
    -n plain --prepare 'rm -f pmedian.dat' "$build/distance_matrix_plain </dev/null"

# The program always exits with status 1, which is not a failure here.
peak_kb() {
    rm -f pmedian.dat
    { /usr/bin/time -v "$@" </dev/null 2>&1 >/dev/null || true; } |
        awk -F': ' '/Maximum resident/ {print $2}'
}
program_kb=$(peak_kb "$build/distance_matrix")
python3 - "$lines" "$program_kb" "$n" <<'PY'
import json, sys
lines, kb, n = map(float, sys.argv[1:])
t = json.load(open("times.json"))
plain = json.load(open("plain.json"))["results"][0]["median"]
def wall(name):
    return t[name]["wall"]
def cpu(name):
    return f"user {t[name]['user'] * 1e3:.1f} ms, system {t[name]['system'] * 1e3:.1f} ms"
program, floor = wall("program"), wall("cp-floor")
print(f"medians of {t['program']['runs']} runs in turn:")
print(f"program {program:.3f} s ({cpu('program')}), cp floor {floor:.3f} s ({cpu('cp-floor')}), "
      f"plain {plain:.3f} s")
print(f"program / floor = {program / floor:.2f}x, plain / program = {plain / program:.1f}x")
print(f"{lines / program / 1e6:.1f} million lines/s, {program / lines * 1e9:.2f} ns per line")
print(f"peak resident memory {kb / 1024:.1f} MiB (budget 16 MiB + 8n = {(16 * 2**20 + 8 * n) / 2**20:.1f} MiB)")
startup, true = wall("n0"), wall("true")
print(f"start-up (n = 0) {startup * 1e3:.2f} ms, /bin/true {true * 1e3:.2f} ms: {startup / true:.2f}x")
# The time per line beyond start-up, as the work grows with the lines.
per_line = (program - startup) / lines
print(f"beyond start-up: {per_line * 1e9:.2f} ns per line at n = {n:.0f}")
for small in (1000, 3000):
    total = wall(f"n{small}")
    ns = (total - startup) / (small * (small - 1) / 2) * 1e9
    print(f"n = {small}: {total * 1e3:.2f} ms, {ns:.2f} ns per line beyond start-up, "
          f"{ns / (per_line * 1e9):.2f}x that at n = {n:.0f}")
PY
rm -rf pmedian.dat copy.dat copy-source.dat n0 n1000 n3000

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
