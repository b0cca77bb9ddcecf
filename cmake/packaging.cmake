# The packages, built with cpack in the build directory after the build.
#
# Debian (every build but Windows): cpack -G DEB writes
# distance-matrix_<version>_<architecture>.deb. It holds what cmake --install
# puts in place, under /usr: bin/distance_matrix,
# share/man/man1/distance_matrix.1.gz, the shared library
# lib/libdistance_matrix.so.1 and the Python package
# lib/python3/dist-packages/distance_matrix, which finds that library.
#
# Windows: cpack -G ZIP, see packaging_windows.cmake.
set(PMEDIAN_PACKAGE_MAINTAINER "distance_matrix maintainers <distance-matrix@example.org>"
    CACHE STRING "Maintainer field of the packages")

set(CPACK_PACKAGE_NAME distance_matrix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${PMEDIAN_PACKAGE_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
# The package holds the program and its manual page, and the shared library
# with the Python package around it; the headers, the static library and the
# files for builds that link the library (component development) are for
# installs with cmake --install.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program)
if(NOT WIN32 AND PMEDIAN_PYTHON_PACKAGE)
  list(APPEND CPACK_COMPONENTS_ALL library python)
endif()
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/packaging_windows.cmake)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

# Debian package names allow no underscore.
set(CPACK_DEBIAN_PACKAGE_NAME distance-matrix)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PMEDIAN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"pairwise distances of points in the plane for p-median problems
distance_matrix reads the points of a p-median location problem from
pmedian.txt in the working directory and writes the Euclidean distance of
every pair of points, one per line, to pmedian.dat. Distances come from the
program's own single-precision Newton square root and are written by fixed
digit rules, so the same points always give the same file, byte for byte.")
if(PMEDIAN_PYTHON_PACKAGE AND NOT WIN32)
  string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION "
The package also holds the shared library libdistance_matrix and the Python
module distance_matrix, which gives the same distances as numpy arrays.")
endif()

# The library dependencies (libc6, libstdc++6, libgcc-s1) with the versions
# the binary needs, as dpkg-shlibdeps (Debian: dpkg-dev) finds them in the
# binaries CPack picks out with the file utility (Debian: file); without
# either tool, the same packages without versions.
# A cross build names the target's architecture; dpkg-shlibdeps would look
# the target's libraries up in this machine's package database, which does
# not hold them, so such a build takes the unversioned list.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
# A statically linked program depends on no package, but the shared library
# that the Python package loads does. CPack finds the binaries it hands to
# dpkg-shlibdeps, and those it writes a shlibs file for, with the file
# utility (Debian: file), and stops when that is missing: both steps need
# both commands.
find_program(PMEDIAN_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(PMEDIAN_FILE_UTILITY file)
set(pmedian_can_inspect_binaries OFF)
if(PMEDIAN_DPKG_SHLIBDEPS AND PMEDIAN_FILE_UTILITY AND NOT CMAKE_CROSSCOMPILING)
  set(pmedian_can_inspect_binaries ON)
endif()
if(PMEDIAN_STATIC_PROGRAM AND NOT PMEDIAN_PYTHON_PACKAGE)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
elseif(pmedian_can_inspect_binaries)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
endif()
if(PMEDIAN_PYTHON_PACKAGE)
  # dpkg-shlibdeps adds its findings to these.
  if(CPACK_DEBIAN_PACKAGE_DEPENDS)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ")
  endif()
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS "python3, python3-numpy")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-scipy, python3-dask, python3-distributed")
  # The shared library's shlibs file, and maintainer scripts that run ldconfig.
  if(PMEDIAN_FILE_UTILITY)
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  endif()
endif()

include(CPack)

if(PMEDIAN_BUILD_TESTS)
  # The packaged Python package is imported by python3, into which a
  # sanitized library cannot be loaded: those builds check its files only.
  set(pmedian_package_python "${PMEDIAN_PYTHON_INTERPRETER}")
  if(PMEDIAN_SANITIZE OR PMEDIAN_SANITIZE_THREAD)
    set(pmedian_package_python "")
  endif()
  # Builds the package, unpacks it into a scratch root and runs the installed
  # program there on the bundled example.
  add_test(NAME debian_package_installs
    COMMAND ${CMAKE_COMMAND}
            -DCPACK_CONFIG=${CMAKE_BINARY_DIR}/CPackConfig.cmake
            -DWORKDIR=${CMAKE_BINARY_DIR}/debian-package-test
            -DEXAMPLE=${CMAKE_SOURCE_DIR}/examples/pmedian.txt
            "-DLAUNCHER=${CMAKE_CROSSCOMPILING_EMULATOR}"
            -DARCHITECTURE=${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}
            -DSTATIC_PROGRAM=${PMEDIAN_STATIC_PROGRAM}
            -DPYTHON_PACKAGE=${PMEDIAN_PYTHON_PACKAGE}
            "-DPYTHON=${pmedian_package_python}"
            -P ${CMAKE_SOURCE_DIR}/cmake/check_debian_package.cmake)
  set_tests_properties(debian_package_installs PROPERTIES LABELS package TIMEOUT 300)
endif()
