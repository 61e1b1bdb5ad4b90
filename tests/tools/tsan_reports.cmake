# ThreadSanitizer's report files of one test run (TSAN_OPTIONS log_path).
#   cmake -DPV_REPORTS=<folder> -DPV_CLEAR=ON -P tsan_reports.cmake   empties the folder
#   cmake -DPV_REPORTS=<folder> -P tsan_reports.cmake                 prints each report, fails on any

if(PV_CLEAR)
  file(REMOVE_RECURSE ${PV_REPORTS})
  file(MAKE_DIRECTORY ${PV_REPORTS})
  return()
endif()

# report.<program>.<pid>
file(GLOB reports ${PV_REPORTS}/report.*)
foreach(report ${reports})
  file(READ ${report} text)
  get_filename_component(name ${report} NAME)
  message("---- ${name}\n${text}")
endforeach()
list(LENGTH reports count)
if(count GREATER 0)
  message(FATAL_ERROR "${count} process(es) reported under ThreadSanitizer, files in ${PV_REPORTS}")
endif()
