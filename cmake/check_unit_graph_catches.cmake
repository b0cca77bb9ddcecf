# Checks that check_unit_graph.cmake fails where it must, on small trees made
# in WORKDIR: a header included by a bare name from another folder, a circle
# across two folders, and a tree with no units at all.
#   cmake -DWORKDIR=<dir> -DCHECK=<check_unit_graph.cmake> -P check_unit_graph_catches.cmake
cmake_minimum_required(VERSION 3.25)

# Writes the files of a tree: pairs of a path below root and its text.
function(write_tree root)
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  set(arguments ${ARGN})
  while(arguments)
    list(POP_FRONT arguments path text)
    file(WRITE ${root}/${path} "${text}\n")
  endwhile()
endfunction()

# Runs the check on root and fails unless its output holds expected.
function(expect_failure what root expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIRS=${root} -P ${CHECK}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " text "${out}${err}")
  if(status EQUAL 0 OR NOT text MATCHES "${expected}")
    message(FATAL_ERROR "${what}: the check gave status ${status} and said: ${text}")
  endif()
  message(STATUS "${what}: refused")
endfunction()

write_tree(${WORKDIR}/bare_name
  "a/one.cpp" "#include \"a/one.hpp\"\n#include \"two.hpp\""
  "a/one.hpp" "#pragma once"
  "b/two.hpp" "#pragma once")
expect_failure("a header of another folder by its bare name" ${WORKDIR}/bare_name
               "includes \"two.hpp\", no header")

write_tree(${WORKDIR}/circle
  "a/one.hpp" "#include \"b/two.hpp\""
  "b/two.hpp" "#include \"a/one.hpp\"")
expect_failure("a circle across folders" ${WORKDIR}/circle "a/one -> b/two -> a/one")

write_tree(${WORKDIR}/empty "notes.txt" "no units")
expect_failure("a tree without units" ${WORKDIR}/empty "no unit includes another")
