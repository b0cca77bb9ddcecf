# GoogleTest for the programs this build makes, as the targets GTest::gtest
# and GTest::gtest_main. A native build uses the installed package (Debian:
# libgtest-dev). A cross build cannot link the host's libraries: it builds
# GoogleTest for the target from its sources (Debian: googletest, in
# /usr/src/googletest), in a binary directory of its own. Its headers are
# system headers there as they are when installed, so the project's warnings
# stop at its own code.
if(CMAKE_CROSSCOMPILING)
  set(PMEDIAN_GOOGLETEST_SOURCE_DIR /usr/src/googletest
      CACHE PATH "GoogleTest sources that cross builds compile for the target")
  if(NOT EXISTS ${PMEDIAN_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "no GoogleTest sources in ${PMEDIAN_GOOGLETEST_SOURCE_DIR} "
                        "(Debian: googletest; or set PMEDIAN_GOOGLETEST_SOURCE_DIR)")
  endif()
  set(BUILD_GMOCK OFF)
  set(INSTALL_GTEST OFF)
  add_subdirectory(${PMEDIAN_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest
                   EXCLUDE_FROM_ALL SYSTEM)
  foreach(library gtest gtest_main)
    if(NOT TARGET GTest::${library})
      add_library(GTest::${library} ALIAS ${library})
    endif()
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()
