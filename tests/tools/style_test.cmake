# Fails when a line of C++ changed since .clang-format last changed is not
# laid out as it says (git clang-format on the changes); on a small scratch
# repository first, then on the project.
#   cmake -DPV_SOURCE_DIR=<project> -DPV_WORK=<scratch folder> -P style_test.cmake
# Without git, clang-format or the project's history it has nothing to judge
# and says "style_check: skipped", which ctest counts as a skip.

cmake_minimum_required(VERSION 3.18)

find_program(PV_GIT git)
find_program(PV_GIT_CLANG_FORMAT NAMES git-clang-format-14 git-clang-format)
find_program(PV_CLANG_FORMAT NAMES clang-format-14 clang-format)
if(NOT PV_GIT OR NOT PV_GIT_CLANG_FORMAT OR NOT PV_CLANG_FORMAT)
  message("style_check: skipped: git, clang-format or git-clang-format is missing")
  return()
endif()

# said = what git clang-format says of the lines of `root` changed since
# its .clang-format last changed; empty when they are laid out right.
function(pv_misplaced root said)
  execute_process(COMMAND ${PV_GIT} log -1 --format=%H -- .clang-format
                  WORKING_DIRECTORY ${root} OUTPUT_VARIABLE base OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE result ERROR_QUIET)
  if(NOT result EQUAL 0 OR base STREQUAL "")
    set(${said} "skipped" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND ${PV_GIT_CLANG_FORMAT} --binary ${PV_CLANG_FORMAT} --diff
                          --extensions h,cpp,c ${base}
                  WORKING_DIRECTORY ${root} OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(out MATCHES "^diff" OR NOT err STREQUAL "")
    set(${said} "${out}${err}" PARENT_SCOPE)
  else()
    set(${said} "" PARENT_SCOPE)
  endif()
endfunction()

# A scratch repository whose file is changed after the layout came.
set(root ${PV_WORK}/repo)
file(REMOVE_RECURSE ${root})
file(MAKE_DIRECTORY ${root})
file(COPY ${PV_SOURCE_DIR}/.clang-format DESTINATION ${root})
file(WRITE ${root}/a.cpp "int  Old( ) {return 1;}\n")
set(git ${PV_GIT} -c user.name=t -c user.email=t@t -c commit.gpgsign=false)
foreach(step "init -q" "add ." "commit -qm layout")
  separate_arguments(words UNIX_COMMAND "${step}")
  execute_process(COMMAND ${git} ${words} WORKING_DIRECTORY ${root} OUTPUT_QUIET)
endforeach()
set(failures 0)
# what a.cpp holds after the layout came | verdict
foreach(entry "int  Old( ) {return 1;}\nint New() { return 2; }\n|ok"
              "int  Old( ) {return 1;}\nint  New( ) {return 2;}\n|misplaced")
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 text)
  list(GET parts 1 expected)
  file(WRITE ${root}/a.cpp "${text}")
  pv_misplaced(${root} said)
  if((expected STREQUAL "ok") AND NOT said STREQUAL "" OR (expected STREQUAL "misplaced") AND said STREQUAL "")
    message(SEND_ERROR "scratch case ${expected}: the check said \"${said}\"")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

pv_misplaced(${PV_SOURCE_DIR} said)
if(said STREQUAL "skipped")
  message("style_check: skipped: ${PV_SOURCE_DIR} has no history of .clang-format")
elseif(NOT said STREQUAL "")
  message(SEND_ERROR "Lines changed since .clang-format are not laid out as it says "
                     "(`make format` lays them out):\n${said}")
  math(EXPR failures "${failures} + 1")
endif()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} failures")
endif()
