"""The code of the README and of doc/python.md, run as a reader runs it, so
that neither page can show code that no longer works.

Every fenced block labelled ``python`` or ``sh`` of the two pages runs, in
page order, in one scratch folder laid out as the checkout after the
install steps: ``venv/`` (the interpreter running these tests) and
``examples/pmedian.txt`` (a small real point set, or the bundled one). A
Python block runs as a script of its own, as saved from the page; a shell
block with /bin/sh -e. A block after the comment ``<!-- not run: why -->``
is left out. Indented blocks are shown only, so Python code may not stand in
one. A Python block that starts a Dask cluster must leave it running at its
end: the test then checks that nothing it started listens beyond loopback.
"""
import importlib.util
import os
import re
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import real_point_sets

pytestmark = pytest.mark.docs

TESTS = Path(__file__).resolve().parent
CHECKOUT = TESTS.parents[1]
PAGES = ["README.md", "doc/python.md"]
SECONDS_PER_BLOCK = 120

# Appended to every Python block; runs in the block's own process while what
# the block started is still there.
LOOPBACK_CHECK = '''

if __name__ == "__main__":
    import sys as _doc_test_sys
    if "distributed" in _doc_test_sys.modules:
        from listening import beyond_loopback, listening_sockets
        _doc_test_open = beyond_loopback(listening_sockets())
        if _doc_test_open:
            raise SystemExit(f"listening beyond loopback: {_doc_test_open}")
'''


class Block:
    def __init__(self, page, line, language, text, skipped):
        self.page, self.line, self.language = page, line, language
        self.text, self.skipped = text, skipped

    def __repr__(self):
        return f"{self.page}:{self.line} ({self.language})"


def fenced_blocks(page):
    """The fenced blocks of the page, in order."""
    lines = (CHECKOUT / page).read_text().splitlines()
    blocks, index = [], 0
    while index < len(lines):
        opening = re.match(r"```\s*(\S*)\s*$", lines[index])
        if not opening:
            index += 1
            continue
        end = index + 1
        while end < len(lines) and not lines[end].startswith("```"):
            end += 1
        before = [line for line in lines[:index] if line.strip()]
        skipped = bool(before) and before[-1].strip().startswith("<!-- not run:")
        blocks.append(Block(page, index + 1, opening.group(1),
                            "\n".join(lines[index + 1:end]) + "\n", skipped))
        index = end + 1
    return blocks


def indented_python_lines(page):
    """Lines of indented blocks (outside fences) that import the package or
    start it as a program: code the test would not run."""
    found, fenced = [], False
    for number, line in enumerate((CHECKOUT / page).read_text().splitlines(), 1):
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced and re.match(r" {4,}(import |from |.*-m distance_matrix)", line) \
                and "distance_matrix" in line:
            found.append(f"{page}:{number}: {line.strip()}")
    return found


def scratch_checkout(folder, point_file):
    """The folder as the checkout after the install steps."""
    (folder / "examples").mkdir(parents=True)
    shutil.copyfile(point_file, folder / "examples" / "pmedian.txt")
    (folder / "venv").symlink_to(sys.prefix, target_is_directory=True)


def lacking_module(block):
    """The first module the block imports that is not installed, or None."""
    for name in re.findall(r"^\s*(?:from|import)\s+([A-Za-z_]\w*)", block.text, re.MULTILINE):
        if importlib.util.find_spec(name) is None:
            return name
    return None


def run_block(block, folder, number):
    """(status, standard output, standard error) of the block run in folder;
    status None when it ran out of time. It runs in a process group of its
    own, killed afterwards with whatever the block left behind."""
    if block.language == "python":
        script = folder / f"block_{number}.py"
        script.write_text(block.text + LOOPBACK_CHECK)
        command = [sys.executable, str(script)]
    else:
        script = folder / f"block_{number}.sh"
        script.write_text(block.text)
        command = ["/bin/sh", "-e", str(script)]
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join(
        [str(TESTS)] + [p for p in [environment.get("PYTHONPATH")] if p])
    with subprocess.Popen(command, cwd=folder, env=environment, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          start_new_session=True) as process:
        try:
            output, errors = process.communicate(timeout=SECONDS_PER_BLOCK)
            status = process.returncode
        except subprocess.TimeoutExpired:
            status = None
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:  # the group has ended
            pass
        if status is None:
            output, errors = process.communicate()
    return status, output, errors


def point_files():
    """The bundled example and, when the data folder has it, u724."""
    files = [pytest.param(CHECKOUT / "examples" / "pmedian.txt", id="bundled")]
    files += [pytest.param(path, id=path.stem) for path in real_point_sets()
              if path.name == "u724.txt"]
    return files


@pytest.fixture(autouse=True)
def pages_at_hand():
    if not all((CHECKOUT / page).is_file() for page in PAGES):
        pytest.skip("the tests run outside the checkout that holds the pages")


@pytest.mark.parametrize("page", PAGES)
def test_python_code_stands_in_fenced_blocks(page):
    assert indented_python_lines(page) == [], "fence these as ```python or ```sh"


@pytest.mark.parametrize("point_file", point_files())
@pytest.mark.parametrize("page", PAGES)
def test_every_block_runs_as_written(page, point_file, tmp_path):
    blocks = [block for block in fenced_blocks(page)
              if block.language in ("python", "sh") and not block.skipped]
    assert blocks, f"{page} has no block to run"
    scratch_checkout(tmp_path, point_file)
    for number, block in enumerate(blocks):
        missing = lacking_module(block)
        if missing:
            pytest.skip(f"{block} needs {missing}")
        status, output, errors = run_block(block, tmp_path, number)
        ended = f"ran out of {SECONDS_PER_BLOCK} s" if status is None else f"ended with status {status}"
        assert status == 0, (
            f"{block} {ended}\n--- its code\n{block.text}"
            f"--- standard output\n{output[-3000:]}\n--- standard error\n{errors[-3000:]}")
