# Flags every target of ours shares. MSVC: level-4 warnings, standard conformance, and the sources read as UTF-8
# (they hold Chinese texts), whatever the code page of the machine that builds them.
function(mirandolen_target_defaults target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /permissive- /utf-8)
    if(MIRANDOLEN_WERROR)
      target_compile_options(${target} PRIVATE /WX)
    endif()
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    if(MIRANDOLEN_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
  target_compile_definitions(${target} PRIVATE QT_NO_CAST_FROM_ASCII QT_NO_URL_CAST_FROM_STRING)
endfunction()

# mirandolen_add_test(<name> LABEL <core|app> SOURCES <files...> [LIBRARIES <libs...>] [ENVIRONMENT <VAR=value...>])
# Builds one Qt Test executable and registers it with CTest.
function(mirandolen_add_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBRARIES;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  mirandolen_target_defaults(${name})
  target_link_libraries(${name} PRIVATE mirandolen_test_support Qt6::Test ${ARG_LIBRARIES})
  add_test(NAME ${name} COMMAND ${name})
  set(env "MIRANDOLEN_SHARED_DATA=${PROJECT_SOURCE_DIR}/../shared/data" ${ARG_ENVIRONMENT})
  if(ARG_LABEL STREQUAL "app")
    list(APPEND env "QT_QPA_PLATFORM=offscreen")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABEL}" ENVIRONMENT "${env}" TIMEOUT 300)
endfunction()

# The QtWidgets include folder, for checks that keep widget headers out of the core.
function(mirandolen_widgets_include_dir out)
  get_target_property(dirs Qt6::Widgets INTERFACE_INCLUDE_DIRECTORIES)
  list(FILTER dirs INCLUDE REGEX "QtWidgets$")
  list(GET dirs 0 dir)
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

# mirandolen_check_layers(<target> <source folder>): <target> builds only after cmake/check_layers.cmake found
# no include against the layers in <source folder>; it runs again whenever a file there changes.
function(mirandolen_check_layers target source_dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${source_dir}/*.h ${source_dir}/*.cpp)
  mirandolen_widgets_include_dir(widgets_dir)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_layers.stamp)
  set(script ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${source_dir} -DWIDGETS_DIR=${widgets_dir} -DSTAMP=${stamp} -P ${script}
    DEPENDS ${sources} ${script}
    COMMENT "Checking the layers of ${target}"
    VERBATIM)
  add_custom_target(${target}_layers DEPENDS ${stamp})
  add_dependencies(${target} ${target}_layers)
endfunction()
