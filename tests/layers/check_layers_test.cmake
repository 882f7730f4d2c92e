# Runs the layer check on a fixture that breaks it twice and keeps to it elsewhere, and checks that exactly the
# breaches are reported. Run with cmake -P and CHECK_SCRIPT, FIXTURE_DIR, WIDGETS_DIR.
execute_process(
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${FIXTURE_DIR} -DWIDGETS_DIR=${WIDGETS_DIR} -P ${CHECK_SCRIPT}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "the layer check passed a fixture that breaks it:\n${output}")
endif()
foreach(expected "net/reaches_up.h includes api/api_service.h" "storage/reaches_up.cpp includes ../api/auth_service.h"
                 "logic/shows_widget.cpp includes the widget header QLabel"
                 "dicom/reaches_up.cpp includes storage/slice_cache.h")
  string(FIND "${output}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing from the report: ${expected}\n${output}")
  endif()
endforeach()
foreach(fine "runtime/fine.h" "api/fine.cpp")
  string(FIND "${output}" "${fine}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "reported although it keeps to its layer: ${fine}\n${output}")
  endif()
endforeach()
