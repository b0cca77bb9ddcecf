#!/usr/bin/python3
"""The aarch64 program's vector code against scalar code, under qemu-user.

Three aarch64 builds of the program write the matrix of the same points:
the shipped one, whose kernels the compiler vectorises with Advanced SIMD;
the same sources built with the loop and SLP vectorisers off
(-fno-tree-vectorize -fno-tree-slp-vectorize); and the plain
one-line-at-a-time writer distance_matrix_plain. Each runs under the
emulator in its own folder, in turn, round after round
(bench/interleaved.py), and the table gives the medians of the emulated
wall and user seconds, the nanoseconds per line of the matrix file and the
ratios vector / scalar and vector / plain.

The seconds are those of the emulator: qemu translates the aarch64 code
into host code and carries out floating-point arithmetic in software,
element by element, for vector and scalar instructions alike, so the ratios
say how the paths compare under emulation, not on an aarch64 processor.

    /usr/bin/python3 bench/emulated_ratio.py [--points 2000] [--rounds 5]
        [--vector build/aarch64/distance_matrix]
        [--scalar build/aarch64-scalar/distance_matrix]
        [--plain build/aarch64/distance_matrix_plain] [--emulator qemu-aarch64]

The builds (not made here):

    cmake --preset aarch64
    cmake --build build/aarch64 -j2 --target distance_matrix distance_matrix_plain
    cmake -S . -B build/aarch64-scalar -G Ninja \\
        --toolchain cmake/toolchains/aarch64-linux-gnu.cmake \\
        -DCMAKE_BUILD_TYPE=Release -DPMEDIAN_BUILD_TESTS=OFF \\
        "-DCMAKE_CXX_FLAGS=-fno-tree-vectorize -fno-tree-slp-vectorize"
    cmake --build build/aarch64-scalar -j2 --target distance_matrix

Figures only: nothing here passes or fails. Standard library only.
"""
import argparse
import filecmp
import os
import platform
import random
import shlex
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interleaved import load_average, time_in_turn, timing_session  # noqa: E402
from speed_table import cpu_model, note, seconds_text  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")

# The three builds, in the table's order.
PATHS = ["vector", "scalar", "plain"]
DESCRIPTIONS = {
    "vector": "shipped build, loops vectorised (Advanced SIMD)",
    "scalar": "same sources, -fno-tree-vectorize -fno-tree-slp-vectorize",
    "plain": "distance_matrix_plain, one line at a time",
}

# ELF header fields read to tell an aarch64 program and whether it needs
# the dynamic loader (a PT_INTERP program header).
ELF_MAGIC = b"\x7fELF"
ELF_CLASS_64, ELF_LITTLE_ENDIAN, ELF_MACHINE_AARCH64 = 2, 1, 183
PT_INTERP = 3


def parse_arguments():
    parser = argparse.ArgumentParser(
        description="Times three aarch64 builds of the program under qemu-user and prints "
        "the ratios of the vector path to the scalar and plain ones in Markdown.")
    parser.add_argument("--vector", default=os.path.join(BUILD, "aarch64", "distance_matrix"),
                        help="the shipped aarch64 build (default: build/aarch64/distance_matrix)")
    parser.add_argument("--scalar",
                        default=os.path.join(BUILD, "aarch64-scalar", "distance_matrix"),
                        help="the build with the vectorisers off "
                        "(default: build/aarch64-scalar/distance_matrix)")
    parser.add_argument("--plain",
                        default=os.path.join(BUILD, "aarch64", "distance_matrix_plain"),
                        help="the plain writer (default: build/aarch64/distance_matrix_plain)")
    parser.add_argument("--emulator", default="qemu-aarch64",
                        help="the user-mode emulator (default: qemu-aarch64)")
    parser.add_argument("--sysroot", default="/usr/aarch64-linux-gnu",
                        help="the target's libraries, passed as -L when a program is "
                        "dynamically linked (default: /usr/aarch64-linux-gnu)")
    parser.add_argument("--points", type=int, default=2000,
                        help="number of points (default 2000)")
    parser.add_argument("--rounds", type=int, default=5,
                        help="timed rounds, after the untimed run that checks the outputs "
                        "(default 5)")
    parser.add_argument("--work-dir", default=os.path.join(BUILD, "emulated-ratio"),
                        help="scratch folder, removed at the end (default: build/emulated-ratio)")
    arguments = parser.parse_args()
    if arguments.points < 2:
        parser.error("--points must be at least 2")
    if arguments.rounds < 1:
        parser.error("--rounds must be at least 1")
    return arguments


def needs_loader(path):
    """Whether the aarch64 ELF program at path is dynamically linked; exits
    when it is no 64-bit little-endian aarch64 program."""
    with open(path, "rb") as program:
        header = program.read(64)
        if (len(header) < 64 or header[:4] != ELF_MAGIC or header[4] != ELF_CLASS_64
                or header[5] != ELF_LITTLE_ENDIAN
                or struct.unpack_from("<H", header, 18)[0] != ELF_MACHINE_AARCH64):
            sys.exit(f"emulated_ratio: {path} is not an aarch64 program")
        table_offset = struct.unpack_from("<Q", header, 32)[0]
        entry_size, entry_count = struct.unpack_from("<HH", header, 54)
        for index in range(entry_count):
            program.seek(table_offset + index * entry_size)
            if struct.unpack("<I", program.read(4))[0] == PT_INTERP:
                return True
    return False


def emulator_command(arguments, programs):
    """The emulator's absolute path and options: posix_spawn does not search
    PATH, and -L only where some program needs the target's loader."""
    emulator = shutil.which(arguments.emulator)
    if emulator is None:
        sys.exit(f"emulated_ratio: no emulator {arguments.emulator} (Debian: qemu-user)")
    if any(needs_loader(path) for path in programs.values()):
        return [emulator, "-L", arguments.sysroot]
    return [emulator]


def resolve_programs(arguments):
    programs = {}
    for path_name in PATHS:
        path = os.path.abspath(getattr(arguments, path_name))
        if not os.path.isfile(path):
            sys.exit(f"emulated_ratio: no {path_name} build at {path}; see the builds in "
                     f"{os.path.relpath(__file__, ROOT)}")
        programs[path_name] = path
    return programs


def write_points(path, n):
    """n points uniform in [0, 10000) on both axes, each coordinate with 2
    to 6 decimals, drawn as bench/make_points.cpp draws them (from another
    engine, so not its bytes); integer draws from a fixed seed, so the same
    n gives the same bytes."""
    draw = random.Random(12345)
    with open(path, "w", encoding="ascii") as points:
        points.write(f"{n} 10\n")
        for _ in range(n):
            coordinates = []
            for _ in range(2):
                decimals = draw.randint(2, 6)
                scale = 10 ** decimals
                units = draw.randrange(10000 * scale)
                coordinates.append(f"{units // scale}.{units % scale:0{decimals}d}")
            points.write(" ".join(coordinates) + "\n")


def check_run(command, folder):
    """One untimed run in folder; exits unless it wrote pmedian.dat (the
    program's exit status is 1 on success, so the file is the judge)."""
    matrix = os.path.join(folder, "pmedian.dat")
    if os.path.exists(matrix):
        os.unlink(matrix)
    result = subprocess.run(command, cwd=folder, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, check=False)
    if not os.path.exists(matrix):
        sys.exit(f"emulated_ratio: {shlex.join(command)} wrote no pmedian.dat in {folder}:\n"
                 f"{result.stdout}{result.stderr}")
    return matrix


def count_lines(path):
    lines = 0
    with open(path, "rb") as matrix:
        while chunk := matrix.read(1 << 20):
            lines += chunk.count(b"\n")
    return lines


def prepare(work, n, commands):
    """A folder per build with the same pmedian.txt; one run of each, whose
    matrix files must agree byte for byte. Returns the folders and the
    number of lines of the matrix file."""
    points = os.path.join(work, "pmedian.txt")
    write_points(points, n)
    folders, matrices = {}, {}
    for path_name, command in commands.items():
        folders[path_name] = os.path.join(work, path_name)
        os.makedirs(folders[path_name])
        shutil.copyfile(points, os.path.join(folders[path_name], "pmedian.txt"))
        matrices[path_name] = check_run(command, folders[path_name])
    differing = [path_name for path_name in PATHS[1:]
                 if not filecmp.cmp(matrices["vector"], matrices[path_name], shallow=False)]
    if differing:
        sys.exit(f"emulated_ratio: the matrix files of vector and {', '.join(differing)} differ")
    return folders, count_lines(matrices["vector"])


def print_table(header, medians, lines):
    print("## Emulated aarch64 ratios\n")
    for line in header:
        print(f"- {line}")
    print()
    print("| build | what | wall (emulated) | user (emulated) | wall, ns / line |")
    print("|---|---|---|---|---|")
    for path_name in PATHS:
        wall, user = medians[path_name]["wall"], medians[path_name]["user"]
        print(f"| {path_name} | {DESCRIPTIONS[path_name]} | {seconds_text(wall)} | "
              f"{seconds_text(user)} | {wall / lines * 1e9:.1f} |")
    print()
    print("| ratio | wall | user |")
    print("|---|---|---|")
    for other in PATHS[1:]:
        print(f"| vector / {other} | "
              f"{medians['vector']['wall'] / medians[other]['wall']:.3f} | "
              f"{medians['vector']['user'] / medians[other]['user']:.3f} |")


def emulator_version(emulator):
    result = subprocess.run([emulator, "--version"], capture_output=True, text=True, check=False)
    return result.stdout.splitlines()[0] if result.stdout else "?"


def main():
    arguments = parse_arguments()
    programs = resolve_programs(arguments)
    emulator = emulator_command(arguments, programs)
    commands = {path_name: emulator + [programs[path_name]] for path_name in PATHS}
    with timing_session(arguments.work_dir, ROOT) as session:
        folders, lines = prepare(session.work, arguments.points, commands)
        note(f"timing {len(PATHS)} builds on {arguments.points} points, "
             f"{arguments.rounds} rounds")
        cases = [{"name": path_name, "argv": commands[path_name], "cwd": folders[path_name],
                  "remove": ["pmedian.dat"]} for path_name in PATHS]
        medians = time_in_turn(cases, arguments.rounds, warm_up=False)

    header = [
        f"date: {session.started:%Y-%m-%d %H:%M} UTC",
        f"host: {cpu_model()}, {os.cpu_count()} logical processors, "
        f"{platform.system()} {platform.release()} {platform.machine()}",
        f"emulator: {emulator_version(emulator[0])}, `{shlex.join(emulator)}`",
        f"load average (1, 5, 15 min): {session.load_before} before, {load_average()} after",
        f"command: `{session.command}`",
        f"{arguments.points} points, {lines} lines in the matrix file, byte-identical "
        f"from the three builds",
        f"medians of {medians['vector']['runs']} runs each, taken in turn round after round; "
        "emulated seconds (qemu-user), not those of an aarch64 processor; "
        "ns / line includes start-up",
    ]
    print_table(header, medians, lines)


if __name__ == "__main__":
    main()
