# Makes a venv from PYTHON that sees its packages (--system-site-packages)
# and pip-installs the package in PACKAGE into it, offline, as a user does:
#   cmake -DPYTHON=<python3> -DVENV=<folder> -DPACKAGE=<python/>
#         -DLIBRARY_BUILD=<CMake build folder of the library> -P install_venv.cmake
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (status ${status}):\n${output}")
  endif()
endfunction()

file(REMOVE_RECURSE ${VENV})
run("making the venv" ${PYTHON} -m venv --system-site-packages ${VENV})
run("pip install" ${CMAKE_COMMAND} -E env DISTANCE_MATRIX_CMAKE_BUILD_DIR=${LIBRARY_BUILD}
    ${VENV}/bin/python -m pip install --no-index --no-build-isolation --no-cache-dir
    --disable-pip-version-check ${PACKAGE})
# The copy that imports must be the venv's, with its bundled library.
run("importing the installed package" ${VENV}/bin/python -I -c
    "import sys, distance_matrix as dm; from pathlib import Path; \
assert Path(dm.__file__).is_relative_to(sys.prefix), dm.__file__; \
assert Path(dm.library_path()).parent == Path(dm.__file__).parent, dm.library_path()")
