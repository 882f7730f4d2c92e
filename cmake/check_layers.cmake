# Fails when the core's folders include against their layers. Run with cmake -P and:
#   SOURCE_DIR   the core's source folder (holding models/ logic/ runtime/ net/ storage/ api/)
#   WIDGETS_DIR  Qt's QtWidgets include folder: any header named there is a widget header
#   STAMP        a file to touch when the check passes (optional)
# The folders, lowest first: models and logic (plain values and rules), runtime (async, console, platform),
# net and storage, api (the operations). A folder may include its own layer and the ones below it; dicom (series
# to volumes) stands beside models and logic and needs neither them nor anything above.
cmake_minimum_required(VERSION 3.25)

set(forbidden_models "runtime/|net/|storage/|api/")
set(forbidden_logic "runtime/|net/|storage/|api/")
set(forbidden_runtime "net/|storage/|api/")
set(forbidden_net "storage/|api/")
set(forbidden_storage "net/|api/")
set(forbidden_api "")
set(forbidden_dicom "models/|logic/|runtime/|net/|storage/|api/")

file(GLOB widget_headers RELATIVE "${WIDGETS_DIR}" "${WIDGETS_DIR}/Q*")
list(FILTER widget_headers EXCLUDE REGEX "\\.")
list(APPEND widget_headers QtWidgets)

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp")
set(problems "")
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" folder "${source}")
  file(STRINGS "${SOURCE_DIR}/${source}" includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" included "${line}")
    if(DEFINED forbidden_${folder} AND NOT forbidden_${folder} STREQUAL ""
       AND included MATCHES "^(\\.\\./)?(${forbidden_${folder}})")
      string(APPEND problems "\n  ${source} includes ${included}")
    endif()
    string(REGEX REPLACE "/.*$" "" top "${included}")
    if(top IN_LIST widget_headers OR included IN_LIST widget_headers)
      string(APPEND problems "\n  ${source} includes the widget header ${included}")
    endif()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "Includes that run against the core's layers:${problems}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
