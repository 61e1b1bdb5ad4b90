# The compiler checks the string type's formats against their arguments: each
# case is one call compiled against core/kstring.h with the warning an error,
# and whether that compile must pass.
#   cmake -DPV_CXX=<compiler> -DPV_SOURCE_DIR=<src> -DPV_WORK=<scratch folder> -P format_test.cmake

# call | "ok" or "refused"
set(cases
  "s.Format(\"%\" PRId64 \" %s\", int64_t{1}, \"a\")|ok"
  "s.AppendFormat(\"%\" PRIu64, uint64_t{1})|ok"
  "s.Format(\"%d\", int64_t{1})|refused"
  "s.AppendFormat(\"%ld\", 1LL)|refused"
  "s.AppendFormat(\"%s\", 1)|refused"
  "s.Format(\"%d %d\", 1)|refused"
)

set(failures 0)
set(n 0)
foreach(entry ${cases})
  math(EXPR n "${n} + 1")
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 call)
  list(GET parts 1 expected)
  set(source ${PV_WORK}/case${n}.cpp)
  file(WRITE ${source}
       "#include <cinttypes>\n#include \"core/kstring.h\"\nvoid Case(koString& s) { ${call}; }\n")
  execute_process(COMMAND ${PV_CXX} -std=c++17 -fsyntax-only -Werror=format -I${PV_SOURCE_DIR} ${source}
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  if(expected STREQUAL "ok" AND NOT rc EQUAL 0)
    message("case ${n}: ${call} was refused:\n${err}")
    math(EXPR failures "${failures} + 1")
  elseif(expected STREQUAL "refused" AND (rc EQUAL 0 OR NOT err MATCHES "-Werror=format"))
    message("case ${n}: ${call} was not refused for its format (exit ${rc}):\n${err}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} of ${n} format cases failed")
endif()
