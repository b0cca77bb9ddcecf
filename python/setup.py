"""Build step of the Python package: the shared library is built with CMake
from the project around this folder and bundled inside the package, so that
`pip install ./python` needs nothing installed first.

Environment:
  DISTANCE_MATRIX_BUNDLE_LIBRARY  bundle this already built shared library
                                  instead of building one;
  DISTANCE_MATRIX_CMAKE_BUILD_DIR the CMake build folder to use (kept between
                                  builds; default: setuptools' temporary folder);
  CMAKE_BUILD_PARALLEL_LEVEL      parallel jobs of the build (default 2);
  DISTANCE_MATRIX_CMAKE_ARGS      more arguments for the configure step.
The metadata is in pyproject.toml; the version is the project's, read by
distance_matrix/_version.py from ../CMakeLists.txt and written into the built
package in its place.
"""
import importlib.util
import os
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # no wheel: pip falls back to a plain install
    bdist_wheel = None

HERE = Path(__file__).resolve().parent
PROJECT = HERE.parent


def library_file_names():
    """The shared library's names on this platform, the one to bundle first."""
    if sys.platform == "win32":
        return ["libdistance_matrix.dll", "distance_matrix.dll"]
    if sys.platform == "darwin":
        return ["libdistance_matrix.1.dylib"]
    return ["libdistance_matrix.so.1"]


def project_version() -> str:
    """The version that distance_matrix/_version.py reads from the project,
    without importing the package (nor numpy)."""
    spec = importlib.util.spec_from_file_location(
        "distance_matrix_version", HERE / "distance_matrix" / "_version.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.VERSION


VERSION = project_version()


def run(command):
    print("running", " ".join(shlex.quote(str(part)) for part in command), flush=True)
    subprocess.run([str(part) for part in command], check=True)


def build_library(build_dir: Path) -> Path:
    """Configures and builds the shared library target; its file."""
    if not (PROJECT / "CMakeLists.txt").is_file():
        raise RuntimeError(f"{PROJECT} holds no CMakeLists.txt: the Python package is built "
                           "from the source tree of distance_matrix (python/ inside it)")
    cmake = shutil.which("cmake")
    if cmake is None:
        raise RuntimeError("cmake not found: it builds the shared library (Debian: cmake)")
    configure = [cmake, "-S", PROJECT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                 "-DPMEDIAN_BUILD_TESTS=OFF", "-DPMEDIAN_PYTHON_PACKAGE=OFF"]
    if not (build_dir / "CMakeCache.txt").exists() and shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    configure += shlex.split(os.environ.get("DISTANCE_MATRIX_CMAKE_ARGS", ""))
    run(configure)
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "2")
    run([cmake, "--build", build_dir, "--config", "Release", "--target",
         "distance_matrix_shared", "--parallel", jobs])
    for name in library_file_names():
        for found in sorted(build_dir.rglob(name)):
            return found
    raise RuntimeError(f"the build in {build_dir} made no {library_file_names()[0]}")


class BuildWithLibrary(build_py):
    """build_py, then the version and the shared library into the package's
    build folder."""

    def run(self):
        super().run()
        stamp = Path(self.build_lib) / "distance_matrix" / "_version.py"
        stamp.write_text('"""Written by setup.py: the version of the project the package was '
                         f'built from."""\nVERSION = "{VERSION}"\n', encoding="utf-8")
        bundled = os.environ.get("DISTANCE_MATRIX_BUNDLE_LIBRARY")
        if bundled:
            library = Path(bundled)
        else:
            build_dir = os.environ.get("DISTANCE_MATRIX_CMAKE_BUILD_DIR")
            if not build_dir:
                build_dir = Path(self.get_finalized_command("build").build_temp) / "cmake"
            library = build_library(Path(build_dir).resolve())
        target = Path(self.build_lib) / "distance_matrix" / library_file_names()[0]
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(library, target)  # the file itself, not a symbolic link
        print(f"bundled {library} as {target}", flush=True)


class BinaryDistribution(Distribution):
    """The package holds a native library, so its wheel is for one platform."""

    def has_ext_modules(self):
        return True


commands = {"build_py": BuildWithLibrary}
if bdist_wheel is not None:
    class PlatformWheel(bdist_wheel):
        """Any Python 3 on this platform: the library is called through ctypes."""

        def get_tag(self):
            _, _, platform = super().get_tag()
            return "py3", "none", platform

    commands["bdist_wheel"] = PlatformWheel

setup(version=VERSION, cmdclass=commands, distclass=BinaryDistribution)
