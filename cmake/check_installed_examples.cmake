# Installs the build into a scratch prefix, then builds the examples against
# that copy and runs them, as a user of the installed library would:
#   cmake -DBUILD_DIR=<build> -DCONFIG=<configuration> -DSOURCE_DIR=<source>
#         -DWORKDIR=<scratch> -DGENERATOR=<generator> -DMAKE_PROGRAM=<tool>
#         -DC_COMPILER=<cc> -DCXX_COMPILER=<c++> -DCOMPILER_ID=<GNU, Clang, ...>
#         -DEXAMPLE_FLAGS=<compile flags> -DEXAMPLE_LINK_FLAGS=<link flags>
#         -DLIBDIR=<lib> -DSHARED_LIBRARY=<file name> -DPOINT_SETS=<file>[|<file>...]
#         [-DREQUIRE_POINT_SETS=ON] [-DPYTHON=<python3>] [-DPYTHON_SKIP=<reason>]
#         -P check_installed_examples.cmake
#   1. cmake --install puts the program and the library under WORKDIR/prefix;
#   2. examples/cpp and examples/c are configured with CMAKE_PREFIX_PATH set
#      to that prefix (the build's generator, compilers and flags) and built;
#      the C example once more by hand through the pkg-config file (GCC and
#      clang, when pkg-config is found), whose static flags alone carry the
#      define for the static library;
#   3. the Python example joins them, loading the installed shared library;
#      skipped, with a message, without a python3 that has numpy, or with
#      PYTHON_SKIP set; the installed Python package, when there is one, must
#      import with no path but its folder set and load the installed library;
#   4. on each point set that exists, the installed program writes the
#      reference matrix file; each example must end with status 0 (it checks
#      its own blocks, single pairs and file) and write the same bytes.
# Needs the build's compilers, and cmake and the generator's tool.
cmake_policy(VERSION 3.25)
set(prefix ${WORKDIR}/prefix)
file(REMOVE_RECURSE ${WORKDIR})
file(MAKE_DIRECTORY ${WORKDIR})

function(check condition_text)
  if(NOT (${ARGN}))
    message(FATAL_ERROR "${condition_text}")
  endif()
endfunction()

# Runs a command; any status but 0 fails the test with its output.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  check("${what} failed (status ${status}):\n${output}" status EQUAL 0)
endfunction()

# 1. The installed copy, and the files a client of the library needs.
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --config ${CONFIG} --prefix ${prefix})
foreach(file bin/distance_matrix include/distance_matrix/distance_matrix.h
             include/distance_matrix/distance_matrix.hpp include/distance_matrix/export.h
             ${LIBDIR}/cmake/distance_matrix/distance_matrixConfig.cmake
             ${LIBDIR}/pkgconfig/distance_matrix.pc ${LIBDIR}/${SHARED_LIBRARY})
  check("the installed copy lacks ${file}" EXISTS ${prefix}/${file})
endforeach()
file(GLOB library_pages ${prefix}/share/man/man3/distance_matrix.3*)
check("the installed copy lacks the manual page distance_matrix(3)" library_pages)

# 2. The examples, each a project of its own that finds the installed package.
set(examples cpp c)
foreach(example IN LISTS examples)
  set(example_build ${WORKDIR}/build-${example})
  run("configuring examples/${example}"
      ${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/${example} -B ${example_build}
      -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_BUILD_TYPE=${CONFIG}
      -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
      "-DCMAKE_C_FLAGS=${EXAMPLE_FLAGS}" "-DCMAKE_CXX_FLAGS=${EXAMPLE_FLAGS}"
      "-DCMAKE_EXE_LINKER_FLAGS=${EXAMPLE_LINK_FLAGS}" -DCMAKE_PREFIX_PATH=${prefix})
  # The package found must be the scratch copy, not one installed elsewhere.
  file(STRINGS ${example_build}/CMakeCache.txt package_dir REGEX "^distance_matrix_DIR:")
  check("examples/${example} found another copy of the package: ${package_dir}"
        package_dir STREQUAL "distance_matrix_DIR:PATH=${prefix}/${LIBDIR}/cmake/distance_matrix")
  run("building examples/${example}" ${CMAKE_COMMAND} --build ${example_build} --config ${CONFIG})
  set(program ${example_build}/distances_example)
  if(NOT EXISTS ${program} AND EXISTS ${example_build}/${CONFIG}/distances_example)
    set(program ${example_build}/${CONFIG}/distances_example)
  endif()
  set(${example}_program ${program})
  set(${example}_environment "")
endforeach()

find_program(pkg_config_program NAMES pkg-config pkgconf NO_CACHE)
if(pkg_config_program AND COMPILER_ID MATCHES "GNU|Clang")
  set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
  execute_process(COMMAND ${pkg_config_program} --cflags --libs distance_matrix
    RESULT_VARIABLE status OUTPUT_VARIABLE pc_flags ERROR_VARIABLE errors
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  check("pkg-config --cflags --libs distance_matrix failed: ${errors}" status EQUAL 0)
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  separate_arguments(compile_flags UNIX_COMMAND "${EXAMPLE_FLAGS}")
  separate_arguments(link_flags UNIX_COMMAND "${EXAMPLE_LINK_FLAGS}")
  set(pc_program ${WORKDIR}/c-by-pkg-config)
  run("building examples/c through pkg-config"
      ${C_COMPILER} -std=c99 ${compile_flags} ${SOURCE_DIR}/examples/c/distances_example.c
      -o ${pc_program} ${pc_flags} ${link_flags})
  list(APPEND examples c_pkg_config)
  set(c_pkg_config_program ${pc_program})
  # A static link asks for the define that keeps the declarations from
  # asking for a DLL on Windows; a shared one must not get it.
  execute_process(COMMAND ${pkg_config_program} --static --cflags distance_matrix
    OUTPUT_VARIABLE pc_static_flags OUTPUT_STRIP_TRAILING_WHITESPACE)
  check("pkg-config --static --cflags lacks -DDISTANCE_MATRIX_STATIC: ${pc_static_flags}"
        pc_static_flags MATCHES "(^| )-DDISTANCE_MATRIX_STATIC( |$)")
  check("pkg-config --cflags has -DDISTANCE_MATRIX_STATIC: ${pc_flags}"
        NOT pc_flags MATCHES "DISTANCE_MATRIX_STATIC")
  # Linked without a run path: the loader finds the library through the
  # environment.
  set(c_pkg_config_environment LD_LIBRARY_PATH=${prefix}/${LIBDIR})
else()
  message(STATUS "examples/c through pkg-config skipped: no pkg-config, or not GCC or clang")
endif()

# 3. A python3 that has numpy: PYTHON, the first python3 on the PATH, or the
# system's, which has numpy where the PATH leads to one without it first (a
# virtual environment, a version manager's shim).
if(PYTHON_SKIP)
  message(STATUS "the Python example skipped: ${PYTHON_SKIP}")
else()
  set(python_candidates ${PYTHON})
  find_program(path_python NAMES python3 NO_CACHE)
  list(APPEND python_candidates ${path_python} /usr/bin/python3)
  set(interpreter "")
  foreach(candidate IN LISTS python_candidates)
    if(EXISTS ${candidate})
      execute_process(COMMAND ${candidate} -c "import numpy" RESULT_VARIABLE status
                      OUTPUT_QUIET ERROR_QUIET)
      if(status EQUAL 0)
        set(interpreter ${candidate})
        break()
      endif()
    endif()
  endforeach()
  if(interpreter)
    list(APPEND examples python)
    set(python_program ${interpreter} ${SOURCE_DIR}/examples/python/distances_example.py)
    set(python_environment "")
    set(python_library ${prefix}/${LIBDIR}/${SHARED_LIBRARY})
    # The installed Python package, when the build has one: it must load the
    # library of this prefix with no library path set.
    file(GLOB python_packages ${prefix}/lib/python3*/dist-packages/distance_matrix)
    foreach(package IN LISTS python_packages)
      get_filename_component(package_parent ${package} DIRECTORY)
      run("importing the installed Python package"
          ${CMAKE_COMMAND} -E env --unset=DISTANCE_MATRIX_LIBRARY --unset=LD_LIBRARY_PATH
          PYTHONPATH=${package_parent} ${interpreter} -c
          "import os, sys, distance_matrix as dm\n\
library = os.path.realpath(dm.library_path())\n\
assert library.startswith(os.path.realpath(sys.argv[1]) + os.sep), library\n\
assert dm.format_distances(dm.condensed(dm.read_points(b'3 1 0 0 3 4 6 8'))) == ['    5.00000', '   10.00000', '    5.00000']"
          ${prefix})
    endforeach()
  else()
    message(STATUS "the Python example skipped: no python3 with numpy (Debian: python3-numpy)")
  endif()
endif()

# 4. The installed program's matrix file against each example's, byte for
# byte, on every point set.
string(REPLACE "|" ";" point_sets "${POINT_SETS}")
set(sets_run 0)
foreach(point_set IN LISTS point_sets)
  if(NOT EXISTS ${point_set})
    check("${point_set} not found (the build requires the data folder)" NOT REQUIRE_POINT_SETS)
    message(STATUS "${point_set} not found: skipped")
    continue()
  endif()
  get_filename_component(set_name ${point_set} NAME_WE)
  set(run_dir ${WORKDIR}/run-${set_name})
  file(MAKE_DIRECTORY ${run_dir})
  file(COPY_FILE ${point_set} ${run_dir}/pmedian.txt)
  # The program always ends with status 1; its file is the reference.
  execute_process(COMMAND ${prefix}/bin/distance_matrix WORKING_DIRECTORY ${run_dir}
                  INPUT_FILE /dev/null OUTPUT_QUIET)
  check("the installed program wrote no matrix file for ${set_name}" EXISTS ${run_dir}/pmedian.dat)
  foreach(example IN LISTS examples)
    set(matrix ${run_dir}/${example}.dat)
    set(arguments ${run_dir}/pmedian.txt ${matrix})
    if(example STREQUAL "python")
      list(APPEND arguments ${python_library})
    endif()
    run("the ${example} example on ${set_name}"
        ${CMAKE_COMMAND} -E env ${${example}_environment} ${${example}_program} ${arguments})
    run("comparing the ${example} example's matrix file with the program's on ${set_name}"
        ${CMAKE_COMMAND} -E compare_files ${run_dir}/pmedian.dat ${matrix})
  endforeach()
  math(EXPR sets_run "${sets_run} + 1")
endforeach()
check("no point set found in ${POINT_SETS}" sets_run GREATER 0)
string(REPLACE ";" ", " examples "${examples}")
message(STATUS "examples run on ${sets_run} point sets: ${examples}")
