# End-to-end tests of a program built for another platform. The host's own
# test build (the test preset) holds the tests that run the program as a
# child process; here they run again against this build's program, started
# through the emulator of the toolchain file. The host's plain build stays
# the reference for the bytes, so a difference of platform shows as a failure.
set(PMEDIAN_HOST_TEST_DIR "${CMAKE_SOURCE_DIR}/build/test" CACHE PATH
    "Build tree of the host's test preset, whose end-to-end tests run against this build")

string(JOIN " " pmedian_launcher ${CMAKE_CROSSCOMPILING_EMULATOR})
set(pmedian_e2e_tests driver_test point_file_reader_test matrix_writer_test fault_test
                      plain_equivalence_test stress_test)
foreach(host_test IN LISTS pmedian_e2e_tests)
  set(host_binary "${PMEDIAN_HOST_TEST_DIR}/tests/${host_test}")
  if(NOT EXISTS "${host_binary}")
    message(STATUS "${host_binary} not built yet: build the test preset before running these tests")
  endif()
  add_test(NAME target_e2e.${host_test} COMMAND "${host_binary}")
  set_tests_properties(target_e2e.${host_test} PROPERTIES
    LABELS "e2e"
    TIMEOUT 2400
    ENVIRONMENT "PMEDIAN_TEST_PROGRAM=$<TARGET_FILE:distance_matrix>;PMEDIAN_TEST_LAUNCHER=${pmedian_launcher};PMEDIAN_STRESS_RUNS=30")
endforeach()
