"""The package's version, the project's: project() in the CMakeLists.txt at
the top of the source tree defines it, and this file reads it there when the
package runs from the source tree. A built or installed package holds in its
place a file that names the version itself, written by setup.py (pip) or by
python/install_package.cmake (cmake --install, the Debian package)."""
import re
from pathlib import Path


def project_version(cmake_lists: Path) -> str:
    """The version that project(distance_matrix VERSION ...) names in the
    file cmake_lists."""
    try:
        text = cmake_lists.read_text(encoding="utf-8")
    except OSError as error:
        raise ImportError(f"the version of distance_matrix is defined in {cmake_lists}, "
                          f"which cannot be read: {error}") from error
    found = re.search(r"^project\(\s*distance_matrix\s+VERSION\s+([0-9]+(?:\.[0-9]+)*)",
                      text, re.MULTILINE)
    if found is None:
        raise ImportError(f"{cmake_lists} names no version in project(distance_matrix VERSION ...)")
    return found.group(1)


VERSION = project_version(Path(__file__).resolve().parents[2] / "CMakeLists.txt")
