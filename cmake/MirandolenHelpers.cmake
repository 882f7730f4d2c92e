# Flags every target of ours shares. MSVC: level-4 warnings, standard conformance, and the sources read as UTF-8
# (they hold Chinese texts), whatever the code page of the machine that builds them. Only for C++: the client's
# resource script is compiled by rc.exe, which refuses options it does not know.
function(mirandolen_target_defaults target)
  if(MSVC)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:/W4 /permissive- /utf-8>)
    if(MIRANDOLEN_WERROR)
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:/WX>)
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
  if(WIN32)
    # vcpkg copies Qt's DLLs beside each test program but not Qt's plug-ins: point Qt at its own plug-in folder
    # (the one that holds platforms/, where the offscreen platform of the app tests lives).
    list(APPEND env "QT_PLUGIN_PATH=$<TARGET_FILE_DIR:Qt6::QWindowsIntegrationPlugin>/..")
  endif()
  if(ARG_LABEL STREQUAL "app")
    list(APPEND env "QT_QPA_PLATFORM=offscreen")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABEL}" ENVIRONMENT "${env}" TIMEOUT 300)
endfunction()

# mirandolen_install_program(<target> <component>): installs the program into bin/; on Windows also every DLL it
# loads that is not part of Windows itself (the libraries vcpkg built: QCoro, QtKeychain, libdeflate, SQLite,
# libsodium, libpng, zlib, and those Qt's own DLLs load, such as pcre2, double-conversion, harfbuzz, freetype),
# found by CMake's runtime dependency set in vcpkg's bin folders. Qt's own DLLs and plug-ins come from Qt's deploy
# script (windeployqt); the DLLs the plug-ins load come from mirandolen_install_plugin_dependencies.
function(mirandolen_install_program target component)
  if(NOT WIN32)
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
    return()
  endif()
  mirandolen_vcpkg_bin_dirs(dirs)
  install(TARGETS ${target} RUNTIME_DEPENDENCY_SET ${target}_runtime
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
  install(RUNTIME_DEPENDENCY_SET ${target}_runtime DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component}
          PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-"
          POST_EXCLUDE_REGEXES "[/\\\\][Ss][Yy][Ss][Tt][Ee][Mm]32[/\\\\]"
          DIRECTORIES ${dirs})
endfunction()

# mirandolen_install_plugin_dependencies(<component>): after Qt's deploy script, the DLLs that the deployed Qt
# plug-ins load and nothing else in bin/ does (libjpeg for the JPEG plug-in, for example), from vcpkg's bin folders.
function(mirandolen_install_plugin_dependencies component)
  mirandolen_vcpkg_bin_dirs(dirs)
  install(CODE "
    file(GLOB_RECURSE modules \"\${CMAKE_INSTALL_PREFIX}/*.dll\")
    list(FILTER modules EXCLUDE REGEX \"/${CMAKE_INSTALL_BINDIR}/[^/]*$\")
    if(modules)
      file(GET_RUNTIME_DEPENDENCIES MODULES \${modules} DIRECTORIES ${dirs}
           RESOLVED_DEPENDENCIES_VAR found UNRESOLVED_DEPENDENCIES_VAR unresolved
           PRE_EXCLUDE_REGEXES \"^api-ms-\" \"^ext-ms-\"
           POST_EXCLUDE_REGEXES \"[/\\\\\\\\][Ss][Yy][Ss][Tt][Ee][Mm]32[/\\\\\\\\]\")
      file(INSTALL \${found} DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    endif()
  " COMPONENT ${component})
endfunction()

# vcpkg's folders of DLLs for the triplet being built (release and debug builds of the libraries).
function(mirandolen_vcpkg_bin_dirs out)
  set(${out} "${VCPKG_INSTALLED_DIR}/${VCPKG_TARGET_TRIPLET}/bin"
             "${VCPKG_INSTALLED_DIR}/${VCPKG_TARGET_TRIPLET}/debug/bin" PARENT_SCOPE)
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
