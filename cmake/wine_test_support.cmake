# Test support for builds whose programs run under Wine (the Windows cross
# build, cmake/toolchains/mingw-w64-x86_64.cmake). Included by tests/ when
# PMEDIAN_WINE is set; gives
#   wine_prefix              a target that creates the build tree's Wine prefix
#                            once, before any program of the build runs under
#                            Wine (test discovery included), so that no two
#                            Wine processes ever set it up at the same time;
#   pmedian_wine_fixture     the name of a CTest fixture that starts one Wine
#                            server for the prefix, kept for a minute after
#                            the last program ends, instead of one server
#                            started and stopped for every test program.
# Wine needs no display for console programs; runs as root work as well.
set(PMEDIAN_WINESERVER /usr/lib/wine/wineserver CACHE FILEPATH "Wine server that the tests keep running")

set(wine_prefix_stamp ${PMEDIAN_WINEPREFIX}/system.reg)
add_custom_command(OUTPUT ${wine_prefix_stamp}
  COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${PMEDIAN_WINEPREFIX} WINEDEBUG=-all
          ${pmedian_wine_start} wineboot --init
  COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${PMEDIAN_WINEPREFIX} ${PMEDIAN_WINESERVER} --wait
  COMMENT "Creating the Wine prefix ${PMEDIAN_WINEPREFIX}"
  VERBATIM)
add_custom_target(wine_prefix DEPENDS ${wine_prefix_stamp})

set(pmedian_wine_fixture wine_server)
add_test(NAME wine_server
  COMMAND ${CMAKE_COMMAND}
          -DWINE=${PMEDIAN_WINE}
          -DSETARCH=${PMEDIAN_SETARCH}
          -DWINESERVER=${PMEDIAN_WINESERVER}
          -DWINEPREFIX=${PMEDIAN_WINEPREFIX}
          -DLINGER_SECONDS=60
          -P ${PROJECT_SOURCE_DIR}/cmake/start_wine_server.cmake)
set_tests_properties(wine_server PROPERTIES FIXTURES_SETUP ${pmedian_wine_fixture})
