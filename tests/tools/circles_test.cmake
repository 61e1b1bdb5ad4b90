# The circle check on small trees, then on every folder of the sources.
#   cmake -DPV_CIRCLES=<tools/circles.cmake> -DPV_SOURCE_DIR=<src>
#         -DPV_WORK=<scratch folder> -P circles_test.cmake

cmake_minimum_required(VERSION 3.18)

# files, each "name=the header it includes" (or "name=") | verdict; a name
# without a folder is in f/
set(cases
  "a.cpp=b.h b.h= b.cpp=a.h a.h=|circle"
  "a.h= a_walk.cpp=b.h b.h= b.cpp=a.h|circle"
  "a.cpp=b.h b.h=c.h c.h= c.cpp=a.h a.h=|circle"
  "a.cpp=b.h b.h=c.h c.h= a.h=|ok"
  "a.cpp=a.h a.h= a_part.cpp=a.h|ok"
  "a.cpp=g/b.h g/b.h= g/b.cpp=f/a.h a.h=|circle"
  "a.cpp=g/h/b.h g/h/b.h=g/c.h g/c.h= g/c.cpp=f/a.h a.h=|circle"
  "a.cpp=g/b.h g/b.h= g/b.cpp=g/b.h a.h=|ok"
)
set(failures 0)
set(n 0)
foreach(entry ${cases})
  math(EXPR n "${n} + 1")
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 files)
  list(GET parts 1 expected)
  set(root ${PV_WORK}/case${n})
  file(REMOVE_RECURSE ${root})
  string(REPLACE " " ";" files "${files}")
  foreach(file ${files})
    string(REGEX REPLACE "=.*$" "" name "${file}")
    string(REGEX REPLACE "^[^=]*=" "" used "${file}")
    if(NOT name MATCHES "/")
      set(name "f/${name}")
    endif()
    if(used STREQUAL "")
      file(WRITE ${root}/${name} "\n")
    else()
      file(WRITE ${root}/${name} "#include \"${used}\"\n")
    endif()
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -DPV_SOURCE_DIR=${root} -P ${PV_CIRCLES}
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  if((expected STREQUAL "ok") AND NOT result EQUAL 0 OR (expected STREQUAL "circle") AND result EQUAL 0)
    message(SEND_ERROR "case ${n} (${entry}): the check answered ${result}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} -DPV_SOURCE_DIR=${PV_SOURCE_DIR} -P ${PV_CIRCLES}
                RESULT_VARIABLE result ERROR_VARIABLE said)
if(NOT result EQUAL 0)
  message(SEND_ERROR "${said}")
  math(EXPR failures "${failures} + 1")
endif()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} failures")
endif()
