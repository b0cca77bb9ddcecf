# Installs the Python package (cmake --install, cpack): run with the
# variables that python/CMakeLists.txt sets in the install step before it.
# Beside the package's files, _install_location.py records the way from the
# package to the installed shared library, so that it is found with no
# library path set, under any prefix; _version.py, which reads the version
# from the source tree's CMakeLists.txt, is installed as a file that names
# it.
if(pmedian_python_install_dir)
  set(package_parent ${pmedian_python_install_dir})
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR NOT pmedian_python_version)
  # Debian's folder for the packages of every Python 3.
  set(package_parent lib/python3/dist-packages)
else()
  # Debian's python3 looks in /usr/local/lib/python3.<minor>/dist-packages.
  set(package_parent lib/python${pmedian_python_version}/dist-packages)
endif()
foreach(folder package_parent pmedian_library_dir)
  if(NOT IS_ABSOLUTE "${${folder}}")
    set(${folder} "${CMAKE_INSTALL_PREFIX}/${${folder}}")
  endif()
endforeach()
set(package_dir ${package_parent}/distance_matrix)

file(GLOB sources "${pmedian_python_source}/*.py")
list(FILTER sources EXCLUDE REGEX "/_version\\.py$")
file(INSTALL ${sources} "${pmedian_python_source}/py.typed" DESTINATION "${package_dir}")

file(RELATIVE_PATH library_path "${package_dir}" "${pmedian_library_dir}/${pmedian_library_name}")
set(location_file "${pmedian_python_scratch}/_install_location.py")
file(WRITE "${location_file}"
  "\"\"\"Written by cmake --install: the shared library, from this folder.\"\"\"\n"
  "LIBRARY = \"${library_path}\"\n")
file(INSTALL "${location_file}" DESTINATION "${package_dir}")

set(version_file "${pmedian_python_scratch}/_version.py")
file(WRITE "${version_file}"
  "\"\"\"Written by cmake --install: the version of the project the package was built "
  "from.\"\"\"\n"
  "VERSION = \"${pmedian_package_version}\"\n")
file(INSTALL "${version_file}" DESTINATION "${package_dir}")
