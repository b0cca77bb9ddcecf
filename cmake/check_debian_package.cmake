# Builds the Debian package, unpacks it into a scratch root with dpkg -x and
# runs the installed program on the bundled example:
#   cmake -DCPACK_CONFIG=<build>/CPackConfig.cmake -DWORKDIR=<scratch>
#         -DEXAMPLE=<examples/pmedian.txt> [-DLAUNCHER=<emulator;options>]
#         [-DARCHITECTURE=<Debian architecture>] [-DSTATIC_PROGRAM=ON]
#         [-DPYTHON_PACKAGE=ON -DPYTHON=<python3>] -P check_debian_package.cmake
# A package built for another platform runs through LAUNCHER. With
# PYTHON_PACKAGE the package must also hold the shared library and the Python
# package, which PYTHON then imports from the unpacked tree (not in a cross
# build).
# Needs cpack, dpkg-deb and dpkg (Debian: dpkg), man (Debian: man-db).
get_filename_component(cmake_bin_dir ${CMAKE_COMMAND} DIRECTORY)
find_program(cpack_program cpack HINTS ${cmake_bin_dir} REQUIRED)
find_program(dpkg_deb_program dpkg-deb REQUIRED)
find_program(man_program man REQUIRED)

include(${CMAKE_CURRENT_LIST_DIR}/package_checks.cmake)

file(REMOVE_RECURSE ${WORKDIR})

# 1. The package.
execute_process(COMMAND ${cpack_program} -G DEB --config ${CPACK_CONFIG} -B ${WORKDIR}/out
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
check("cpack failed (status ${status}):\n${output}" status EQUAL 0)
file(GLOB packages ${WORKDIR}/out/*.deb)
list(LENGTH packages count)
check("expected one .deb in ${WORKDIR}/out, found ${count}" count EQUAL 1)

# 2. Its control fields.
execute_process(COMMAND ${dpkg_deb_program} --field ${packages}
  RESULT_VARIABLE status OUTPUT_VARIABLE control ERROR_VARIABLE errors)
check("dpkg-deb --field failed: ${errors}" status EQUAL 0)
set(fields "Package: distance-matrix" "Section: science" "Maintainer: [^\n]+<[^\n]+@[^\n]+>"
           "Description: [^\n]+\n [^\n]+")
if(PYTHON_PACKAGE)
  list(APPEND fields "Depends: [^\n]*python3-numpy")
  if(NOT LAUNCHER)
    list(APPEND fields "Depends: [^\n]*libstdc\\+\\+6")
  endif()
elseif(STATIC_PROGRAM)
  check("a static program needs no package:\n${control}" NOT control MATCHES "(^|\n)Depends:")
else()
  list(APPEND fields "Depends: [^\n]*libc6" "Depends: [^\n]*libstdc\\+\\+6")
endif()
foreach(field IN LISTS fields)
  check("control lacks \"${field}\":\n${control}" control MATCHES "(^|\n)${field}")
endforeach()
if(ARCHITECTURE)
  set(field "Architecture: ${ARCHITECTURE}")
  check("control lacks \"${field}\":\n${control}" control MATCHES "(^|\n)${field}")
endif()

# 3. Its files, unpacked as dpkg would install them.
execute_process(COMMAND ${dpkg_deb_program} -x ${packages} ${WORKDIR}/root
  RESULT_VARIABLE status ERROR_VARIABLE errors)
check("dpkg-deb -x failed: ${errors}" status EQUAL 0)
set(program ${WORKDIR}/root/usr/bin/distance_matrix)
set(man_page ${WORKDIR}/root/usr/share/man/man1/distance_matrix.1.gz)
check("the package lacks usr/bin/distance_matrix" EXISTS ${program})
check("the package lacks usr/share/man/man1/distance_matrix.1.gz" EXISTS ${man_page})
execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 MANPAGER=cat PAGER=cat
                        ${man_program} -l ${man_page}
  RESULT_VARIABLE status OUTPUT_VARIABLE rendered ERROR_VARIABLE errors)
check("man -l on the installed page failed: ${errors}"
      status EQUAL 0 AND rendered MATCHES "distance_matrix - write the pairwise")

# 4. The installed program on the bundled example.
check_example_run(${program} ${EXAMPLE} ${WORKDIR} "${LAUNCHER}")

# 5. The Python package, importing from the unpacked tree with its library.
if(PYTHON_PACKAGE)
  set(python_dir ${WORKDIR}/root/usr/lib/python3/dist-packages)
  check("the package lacks usr/lib/python3/dist-packages/distance_matrix"
        EXISTS ${python_dir}/distance_matrix/__init__.py)
  file(GLOB_RECURSE libraries ${WORKDIR}/root/usr/lib/libdistance_matrix.so.1
       ${WORKDIR}/root/usr/lib/*/libdistance_matrix.so.1)
  check("the package lacks the shared library libdistance_matrix.so.1" libraries)
  if(PYTHON AND NOT LAUNCHER)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env --unset=DISTANCE_MATRIX_LIBRARY PYTHONPATH=${python_dir}
              ${PYTHON} -c "import distance_matrix as dm, os, sys\n\
root = os.path.realpath(sys.argv[1])\n\
path = os.path.realpath(dm.library_path())\n\
assert path.startswith(root + os.sep), path\n\
points = dm.read_points(sys.argv[2])\n\
print(points.n, dm.format_distances(dm.condensed(points)[:1]))" ${WORKDIR}/root ${EXAMPLE}
      RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    check("the packaged Python package failed:\n${output}" status EQUAL 0)
  endif()
endif()
