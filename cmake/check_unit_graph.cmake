# Checks how the units of the library and the program depend on each other:
#   cmake "-DSOURCE_DIRS=<library>;<program>" -P check_unit_graph.cmake
# A unit is the pair name.hpp and name.cpp (or one of them) in a source dir
# or one of its subfolders, named by its path below that dir without the
# extension (text/line_text, driver). It depends on every unit whose header
# one of its files includes in quotes, by that path (#include
# "text/line_text.hpp"), and on the library's interfaces where it includes
# their public headers. Fails when a quoted include names no header of its
# source dir, so that a header moved or misspelt cannot leave its users
# unchecked; when a unit other than main includes the driver; or when the
# units include each other in a circle.
cmake_minimum_required(VERSION 3.25)
set(units "")
set(edge_count 0)
foreach(dir IN LISTS SOURCE_DIRS)
  file(GLOB_RECURSE dir_files RELATIVE ${dir} ${dir}/*.hpp ${dir}/*.cpp)
  list(SORT dir_files)
  foreach(relative IN LISTS dir_files)
    string(REGEX REPLACE "\\.(hpp|cpp)$" "" unit ${relative})
    list(APPEND units ${unit})
    file(STRINGS ${dir}/${relative} includes REGEX "^#include [<\"]")
    foreach(line IN LISTS includes)
      if(line MATCHES "^#include \"([^\"]+)\"")
        set(header ${CMAKE_MATCH_1})
        if(NOT header MATCHES "^[a-z0-9_/]+\\.hpp$" OR NOT EXISTS ${dir}/${header})
          message(FATAL_ERROR "${dir}/${relative} includes \"${header}\", no header of ${dir}")
        endif()
        string(REGEX REPLACE "\\.hpp$" "" used ${header})
      elseif(line MATCHES "^#include <distance_matrix/distance_matrix\\.hpp>")
        set(used interface/public_api)
      elseif(line MATCHES "^#include <distance_matrix/distance_matrix\\.h>")
        set(used interface/c_interface)
      else()
        continue()
      endif()
      if(NOT used STREQUAL unit)
        list(APPEND uses_${unit} ${used})
        math(EXPR edge_count "${edge_count} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES units)
if(edge_count EQUAL 0)
  message(FATAL_ERROR "no unit includes another: the source dirs hold no units (${SOURCE_DIRS})")
endif()

foreach(unit IN LISTS units)
  if(NOT unit MATCHES "^(driver|main)$" AND driver IN_LIST uses_${unit})
    message(FATAL_ERROR "the unit ${unit} includes the driver")
  endif()
endforeach()

# Depth-first search; a unit met again while it is on the path closes a circle.
function(visit unit path)
  if(unit IN_LIST path)
    list(FIND path ${unit} start)
    list(SUBLIST path ${start} -1 circle)
    list(APPEND circle ${unit})
    string(REPLACE ";" " -> " circle "${circle}")
    message(FATAL_ERROR "the units include each other in a circle: ${circle}")
  endif()
  get_property(done GLOBAL PROPERTY unit_done_${unit})
  if(done)
    return()
  endif()
  list(APPEND path ${unit})
  foreach(used IN LISTS uses_${unit})
    visit(${used} "${path}")
  endforeach()
  set_property(GLOBAL PROPERTY unit_done_${unit} TRUE)
endfunction()

foreach(unit IN LISTS units)
  visit(${unit} "")
endforeach()
list(LENGTH units count)
message(STATUS "${count} units, ${edge_count} includes, no circle, the driver used by main alone")
