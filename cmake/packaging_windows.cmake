# The Windows package, included by packaging.cmake: cpack -G ZIP in the build
# directory (after the build) writes distance_matrix-<version>-win64.zip. It
# unpacks to one folder of that name holding what cmake --install puts in
# place: distance_matrix.exe, linked statically so that it needs no DLL beside
# it, README.txt and the manual page as plain text, distance_matrix.txt.
set(CPACK_GENERATOR ZIP)
# The program and its documents only (see packaging.cmake).
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_FILE_NAME distance_matrix-${PROJECT_VERSION}-win64)

include(CPack)

if(PMEDIAN_BUILD_TESTS)
  # Builds the package, checks its list of files, unpacks it and runs the
  # unpacked program on the bundled example (under Wine when cross built).
  add_test(NAME zip_package_contents
    COMMAND ${CMAKE_COMMAND}
            -DCPACK_CONFIG=${CMAKE_BINARY_DIR}/CPackConfig.cmake
            -DWORKDIR=${CMAKE_BINARY_DIR}/zip-package-test
            -DEXAMPLE=${CMAKE_SOURCE_DIR}/examples/pmedian.txt
            -DWINE=${PMEDIAN_WINE}
            -DSETARCH=${PMEDIAN_SETARCH}
            -DWINEPREFIX=${PMEDIAN_WINEPREFIX}
            -P ${CMAKE_SOURCE_DIR}/cmake/check_zip_package.cmake)
  set_tests_properties(zip_package_contents PROPERTIES LABELS package TIMEOUT 300)
  if(CMAKE_CROSSCOMPILING AND PMEDIAN_WINE)
    set_tests_properties(zip_package_contents PROPERTIES FIXTURES_REQUIRED wine_server)
  endif()
endif()
