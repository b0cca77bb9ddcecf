# Installs the library distance_matrix for other builds to use:
#   find_package(distance_matrix CONFIG REQUIRED)
#   target_link_libraries(solver PRIVATE distance_matrix::distance_matrix)
# (or distance_matrix::distance_matrix_static), or through pkg-config:
#   cc solver.c $(pkg-config --cflags --libs distance_matrix)
include(CMakePackageConfigHelpers)

set(pmedian_cmake_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/distance_matrix)

install(TARGETS distance_matrix_shared distance_matrix_static
  EXPORT distance_matrix_targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
          NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/distance_matrix
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

install(EXPORT distance_matrix_targets
  NAMESPACE distance_matrix::
  FILE distance_matrixTargets.cmake
  DESTINATION ${pmedian_cmake_package_dir}
  COMPONENT development)
configure_package_config_file(cmake/distance_matrixConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/distance_matrixConfig.cmake
  INSTALL_DESTINATION ${pmedian_cmake_package_dir})
# A newer release with the same major version takes older requests.
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/distance_matrixConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/distance_matrixConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/distance_matrixConfigVersion.cmake
  DESTINATION ${pmedian_cmake_package_dir}
  COMPONENT development)

# The pkg-config file finds the prefix from its own place, so that an
# installed tree can be moved (cmake --install --prefix anywhere).
set(pmedian_pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(pmedian_pc_prefix "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH pmedian_pc_up /prefix/${pmedian_pkgconfig_dir} /prefix)
  string(REGEX REPLACE "/$" "" pmedian_pc_up "${pmedian_pc_up}")
  set(pmedian_pc_prefix "\${pcfiledir}/${pmedian_pc_up}")
endif()
configure_file(cmake/distance_matrix.pc.in ${CMAKE_CURRENT_BINARY_DIR}/distance_matrix.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/distance_matrix.pc
  DESTINATION ${pmedian_pkgconfig_dir}
  COMPONENT development)
