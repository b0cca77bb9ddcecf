#!/usr/bin/python3
"""The speed table: the program against cp of the same bytes at every size
and every vector level the processor has, printed in Markdown.

For each n (points from make_points) and each level (the environment
variable DISTANCE_MATRIX_SIMD caps the program at it), the program writes a
new pmedian.dat and cp copies a file of the same bytes to a new file; the
runs are taken in turn, round after round (bench/interleaved.py), so that
the drift of a shared machine touches each alike, and the table shows the
medians and their ratio. Start-up (the point file "0 0") stands against
/bin/true. Beside each size and level, the library's condensed distances by
blocks (library_bench, one thread) against a plain store loop of the same
4-byte values in the same run. With --plot, a figure of seconds against n
for the program, cp and the plain one-line-at-a-time writer.

    /usr/bin/python3 bench/speed_table.py [--rounds 15] [--sizes 1000,3000,10000]
        [--levels avx2,baseline] [--plot doc/speed.svg]

Without --program and --make-points the programs of build/bench are built
first (a Release build with the benchmarks). Figures only: nothing here
passes or fails. The table part needs the standard library only; --plot
needs matplotlib (Debian: python3-matplotlib).
"""
import argparse
import importlib.util
import json
import os
import platform
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interleaved import load_average, time_in_turn, timing_session  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH_BUILD = os.path.join(ROOT, "build", "bench")

# The values DISTANCE_MATRIX_SIMD takes, narrowest first, and the processor
# flags (as /proc/cpuinfo spells them) each level needs on x86-64.
LEVELS = ["baseline", "avx2", "avx512", "avx512_vbmi"]
LEVEL_FLAGS = {
    "baseline": set(),
    "avx2": {"avx2"},
    "avx512": {"avx512f", "avx512vl", "avx512dq", "avx512bw"},
    "avx512_vbmi": {"avx512f", "avx512vl", "avx512dq", "avx512bw", "avx512vbmi"},
}

# Runs of start-up and of /bin/true in each round: a few milliseconds each.
STARTUP_RUNS_PER_ROUND = 10


def runs_per_round(n):
    """Runs of each case of n points in a round: the short runs of small
    files are repeated, so that their medians rest on more samples at little
    cost in time."""
    if n < 2000:
        return 3
    if n < 5000:
        return 2
    return 1


def parse_arguments():
    parser = argparse.ArgumentParser(
        description="Times the program against cp of the same bytes at every size and "
        "vector level and prints the table in Markdown.")
    parser.add_argument("--rounds", type=int, default=15,
                        help="timed rounds, after one untimed round (default 15)")
    parser.add_argument("--sizes", default="1000,3000,10000",
                        help="numbers of points, comma-separated (default 1000,3000,10000)")
    parser.add_argument("--levels", default=",".join(LEVELS),
                        help="DISTANCE_MATRIX_SIMD values to time, comma-separated; those the "
                        "processor lacks are left out (default: every level)")
    parser.add_argument("--program", help="the program (default: build/bench/distance_matrix)")
    parser.add_argument("--plain",
                        help="the plain one-line-at-a-time build, for --plot "
                        "(default: build/bench/distance_matrix_plain)")
    parser.add_argument("--make-points",
                        help="the point generator (default: build/bench/make_points)")
    parser.add_argument("--library-bench",
                        help="library_bench, for the library's columns "
                        "(default: build/bench/bench/library_bench)")
    parser.add_argument("--no-library", action="store_true",
                        help="leave the library's columns out")
    parser.add_argument("--plot", metavar="FILE",
                        help="also draw seconds against n into FILE (.svg or .png; "
                        "needs matplotlib)")
    parser.add_argument("--work-dir", default=os.path.join(ROOT, "build", "speed-table"),
                        help="scratch folder for the point and matrix files, removed at the "
                        "end (default: build/speed-table; not a tmpfs, so that the "
                        "writes reach a disk as a user's would)")
    arguments = parser.parse_args()
    arguments.sizes = parse_sizes(parser, arguments.sizes)
    arguments.levels = parse_levels(parser, arguments.levels)
    if arguments.rounds < 1:
        parser.error("--rounds must be at least 1")
    return arguments


def parse_sizes(parser, text):
    try:
        sizes = [int(item) for item in text.split(",") if item.strip()]
    except ValueError:
        parser.error(f"--sizes: not a list of integers: {text}")
    if not sizes or any(n < 2 for n in sizes):
        parser.error("--sizes: each size must be at least 2 points")
    return sorted(set(sizes))


def parse_levels(parser, text):
    levels = [item.strip() for item in text.split(",") if item.strip()]
    unknown = [level for level in levels if level not in LEVELS]
    if unknown or not levels:
        parser.error(f"--levels: unknown level {', '.join(unknown) or '(none)'}; "
                     f"the levels are {', '.join(LEVELS)}")
    return [level for level in LEVELS if level in levels]


def note(text):
    print(text, file=sys.stderr, flush=True)


def processor_levels():
    """The levels the running processor has. Only x86-64 has levels above
    the baseline; elsewhere the baseline is the processor's own vector code."""
    if platform.machine().lower() not in ("x86_64", "amd64"):
        return ["baseline"]
    flags = set()
    with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("flags"):
                flags = set(line.split(":", 1)[1].split())
                break
    return [level for level in LEVELS if LEVEL_FLAGS[level] <= flags]


def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as cpuinfo:
            for line in cpuinfo:
                if line.startswith(("model name", "Model", "Hardware")):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def default_tool(path, name):
    return path if path else os.path.join(BENCH_BUILD, name)


def build_defaults(targets):
    """Configures build/bench (Release, benchmarks on, tests off) and builds
    targets there."""
    note(f"building {', '.join(targets)} in {BENCH_BUILD}")
    subprocess.run(["cmake", "-S", ROOT, "-B", BENCH_BUILD, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DPMEDIAN_BUILD_TESTS=OFF",
                    "-DPMEDIAN_BUILD_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BENCH_BUILD, "-j2", "--target", *targets],
                   check=True, stdout=subprocess.DEVNULL)


def resolve_tools(arguments):
    """Absolute paths of the programs used; those left at their defaults are
    built first."""
    wanted = {"program": ("distance_matrix", "distance_matrix"),
              "make_points": ("make_points", "make_points")}
    if arguments.plot:
        wanted["plain"] = ("distance_matrix_plain", "distance_matrix_plain")
    if not arguments.no_library:
        wanted["library_bench"] = ("library_bench", os.path.join("bench", "library_bench"))
    defaults = [target for key, (target, _) in wanted.items() if getattr(arguments, key) is None]
    if defaults:
        build_defaults(defaults)
    tools = {}
    for key, (_, relative) in wanted.items():
        path = os.path.abspath(default_tool(getattr(arguments, key), relative))
        if not os.access(path, os.X_OK):
            sys.exit(f"speed_table: {path} is not an executable program")
        tools[key] = path
    return tools


def check_plotting():
    """Stops early when --plot cannot be honoured: the runs take minutes."""
    if importlib.util.find_spec("matplotlib") is None:
        sys.exit("speed_table: --plot needs matplotlib for /usr/bin/python3 "
                 "(Debian: apt-get install python3-matplotlib); run without --plot "
                 "for the table alone")


def environment_at(level):
    """This process's environment with the program capped at level (None:
    no cap)."""
    environment = dict(os.environ)
    environment.pop("DISTANCE_MATRIX_SIMD", None)
    if level is not None:
        environment["DISTANCE_MATRIX_SIMD"] = level
    return environment


def run_program(program, folder, level=None):
    """One untimed run of the program in folder; the size of the matrix file
    it wrote."""
    result = subprocess.run([program], cwd=folder, env=environment_at(level),
                            stdin=subprocess.DEVNULL, capture_output=True, text=True)
    matrix = os.path.join(folder, "pmedian.dat")
    if not os.path.exists(matrix):
        sys.exit(f"speed_table: {program} wrote no pmedian.dat in {folder}:\n"
                 f"{result.stdout}{result.stderr}")
    return os.path.getsize(matrix)


def prepare_size(work, n, tools):
    """The folder for n points: pmedian.txt from make_points and
    copy-source.dat, the program's own output, which cp copies. Returns the
    folder and the matrix file's size."""
    folder = os.path.join(work, f"n{n}")
    os.makedirs(folder)
    with open(os.path.join(folder, "pmedian.txt"), "wb") as points:
        subprocess.run([tools["make_points"], str(n)], stdout=points, check=True)
    size = run_program(tools["program"], folder)
    os.replace(os.path.join(folder, "pmedian.dat"), os.path.join(folder, "copy-source.dat"))
    return folder, size


def prepare_startup(work, tools):
    folder = os.path.join(work, "n0")
    os.makedirs(folder)
    with open(os.path.join(folder, "pmedian.txt"), "w", encoding="ascii") as points:
        points.write("0 0\n")
    run_program(tools["program"], folder)
    return folder


def program_case(name, program, folder, level, per_round, group=None):
    return {"name": name, "argv": [program], "cwd": folder, "remove": ["pmedian.dat"],
            "env": environment_at(level), "per_round": per_round, "group": group}


def timed_cases(sizes, levels, folders, startup_folder, tools):
    """Every run of a round: per size the program at each level and cp, a
    group whose order turns from round to round (interleaved.round_order);
    then start-up at each level and /bin/true."""
    cases = []
    plain_environment = environment_at(None)
    for n in sizes:
        folder = folders[n]
        for level in levels:
            cases.append(program_case(f"program/{n}/{level}", tools["program"], folder, level,
                                      runs_per_round(n), group=n))
        cases.append({"name": f"cp/{n}", "argv": ["/bin/cp", "copy-source.dat", "copy.dat"],
                      "cwd": folder, "remove": ["copy.dat"], "env": plain_environment,
                      "per_round": runs_per_round(n), "group": n})
    for level in levels:
        cases.append(program_case(f"startup/{level}", tools["program"], startup_folder, level,
                                  STARTUP_RUNS_PER_ROUND, group="startup"))
    cases.append({"name": "true", "argv": ["/bin/true"], "cwd": startup_folder, "remove": [],
                  "env": plain_environment, "per_round": STARTUP_RUNS_PER_ROUND,
                  "group": "startup"})
    return cases


def library_figures(library_bench, points_file, level, scratch):
    """The library's condensed distances by blocks of 65536, one thread,
    and the store floor of the same values, both in ns per distance (medians
    of five repetitions), and the level the library reported."""
    out_file = os.path.join(scratch, "library.json")
    result = subprocess.run(
        [library_bench, f"--points={points_file}",
         "--benchmark_filter=^(distances_by_blocks/block:65536/threads:1|store_floor/block:65536)/",
         "--benchmark_min_time=0.2", "--benchmark_repetitions=5",
         "--benchmark_report_aggregates_only=true", f"--benchmark_out={out_file}",
         "--benchmark_out_format=json"],
        env=environment_at(level), capture_output=True, text=True, check=False)
    if result.returncode != 0:
        sys.exit(f"speed_table: {library_bench} failed:\n{result.stdout}{result.stderr}")
    first_line = result.stdout.splitlines()[0] if result.stdout else ""
    reported = first_line.rsplit("level ", 1)[-1].strip() if "level " in first_line else "?"
    with open(out_file, encoding="utf-8") as out:
        benchmarks = json.load(out)["benchmarks"]
    medians = {}
    for entry in benchmarks:
        if entry.get("aggregate_name") == "median":
            medians[entry["run_name"].split("/")[0]] = entry["per_distance"] * 1e9
    return medians.get("distances_by_blocks"), medians.get("store_floor"), reported


def time_plain(plain, sizes, folders, rounds):
    """The plain writer at each size, a few runs each (it takes a hundred
    times as long as the program, so no warm-up round)."""
    cases = [program_case(f"plain/{n}", plain, folders[n], None, 1) for n in sizes]
    return time_in_turn(cases, min(rounds, 3), warm_up=False)


def seconds_text(seconds):
    if seconds < 1.0:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.3f} s"


def megabytes_text(size):
    return f"{size / 1e6:.3g} MB"


def print_table(header, sizes, levels, file_sizes, medians, library):
    print("## Speed table\n")
    for line in header:
        print(f"- {line}")
    print()
    library_columns = library is not None
    columns = ["n", "matrix file", "level", "program", "cp", "program / cp"]
    if library_columns:
        columns += ["library, ns / distance", "store floor, ns / distance", "library / floor"]
    print("| " + " | ".join(columns) + " |")
    print("|" + "---|" * len(columns))
    for n in sizes:
        copy = medians[f"cp/{n}"]["wall"]
        for level in levels:
            program = medians[f"program/{n}/{level}"]["wall"]
            cells = [str(n), megabytes_text(file_sizes[n]), level, seconds_text(program),
                     seconds_text(copy), f"{program / copy:.2f}"]
            if library_columns:
                cells += library_cells(library[(n, level)])
            print("| " + " | ".join(cells) + " |")
    print()
    true = medians["true"]["wall"]
    print('| start-up (point file "0 0") | level | program | /bin/true | program / true |')
    print("|---|---|---|---|---|")
    for level in levels:
        startup = medians[f"startup/{level}"]["wall"]
        print(f"| n = 0 | {level} | {seconds_text(startup)} | {seconds_text(true)} | "
              f"{startup / true:.2f} |")


def library_cells(figures):
    blocks, floor, _ = figures
    if blocks is None or floor is None:
        return ["?", "?", "?"]
    return [f"{blocks:.3f}", f"{floor:.3f}", f"{blocks / floor:.2f}"]


def draw_plot(path, sizes, levels, medians, plain_medians):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as pyplot

    figure, axes = pyplot.subplots(figsize=(7, 4.5))
    for level in levels:
        axes.plot(sizes, [medians[f"program/{n}/{level}"]["wall"] for n in sizes], marker="o",
                  label=f"distance_matrix ({level})")
    axes.plot(sizes, [medians[f"cp/{n}"]["wall"] for n in sizes], marker="s", color="black",
              linestyle="--", label="cp of the same bytes")
    axes.plot(sizes, [plain_medians[f"plain/{n}"]["wall"] for n in sizes], marker="^",
              color="grey", label="plain writer, one line at a time")
    axes.set_xscale("log")
    axes.set_yscale("log")
    axes.set_xticks(sizes, [str(n) for n in sizes])
    axes.tick_params(axis="x", which="minor", bottom=False, labelbottom=False)
    axes.set_xlabel("n (points)")
    axes.set_ylabel("seconds (median), new pmedian.dat")
    axes.grid(True, which="both", alpha=0.3)
    axes.legend()
    figure.tight_layout()
    figure.savefig(path)
    note(f"plot written to {path}")


def main():
    arguments = parse_arguments()
    if arguments.plot:
        check_plotting()
    has = processor_levels()
    levels = [level for level in arguments.levels if level in has]
    lacking = [level for level in arguments.levels if level not in has]
    if lacking:
        note(f"left out, the processor lacks them: {', '.join(lacking)}")
    if not levels:
        sys.exit("speed_table: the processor has none of the levels asked for")
    tools = resolve_tools(arguments)
    with timing_session(arguments.work_dir, ROOT) as session:
        work = session.work
        folders, file_sizes = {}, {}
        for n in arguments.sizes:
            folders[n], file_sizes[n] = prepare_size(work, n, tools)
        startup_folder = prepare_startup(work, tools)
        note(f"timing {len(arguments.sizes)} sizes at {len(levels)} levels, "
             f"{arguments.rounds} rounds")
        medians = time_in_turn(
            timed_cases(arguments.sizes, levels, folders, startup_folder, tools), arguments.rounds)
        library = None
        if "library_bench" in tools:
            note("the library's calls")
            library = {(n, level): library_figures(tools["library_bench"],
                                                   os.path.join(folders[n], "pmedian.txt"),
                                                   level, work)
                       for n in arguments.sizes for level in levels}
        plain_medians = None
        if arguments.plot:
            note("the plain writer")
            plain_medians = time_plain(tools["plain"], arguments.sizes, folders, arguments.rounds)

    runs = ", ".join(f"n = {n}: {medians[f'cp/{n}']['runs']}" for n in arguments.sizes)
    header = [
        f"date: {session.started:%Y-%m-%d %H:%M} UTC",
        f"machine: {cpu_model()}, {os.cpu_count()} logical processors, "
        f"{platform.system()} {platform.release()} {platform.machine()}",
        f"load average (1, 5, 15 min): {session.load_before} before, {load_average()} after",
        f"command: `{session.command}`",
        f"levels: {' '.join(levels)}",
        f"medians of runs taken in turn, round after round, each writing a new file "
        f"(runs per case: {runs}; start-up: {medians['true']['runs']})",
    ]
    if library is None:
        header.append("library columns left out (--no-library)")
    else:
        mismatched = sorted({f"{level} ran as {figures[2]}"
                             for (_, level), figures in library.items() if figures[2] != level})
        header.append("library: condensed distances by blocks of 65536, one thread, against "
                      "a plain store loop of the same 4-byte values, medians of 5 "
                      "(library_bench)" + (f"; {', '.join(mismatched)}" if mismatched else ""))
    print_table(header, arguments.sizes, levels, file_sizes, medians, library)
    if arguments.plot:
        draw_plot(arguments.plot, arguments.sizes, levels, medians, plain_medians)


if __name__ == "__main__":
    main()
