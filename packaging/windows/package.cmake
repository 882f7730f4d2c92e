# The Windows packages: "cpack" in the build folder makes one ZIP archive per component,
# mirandolen-<version>-win64-client.zip and mirandolen-<version>-win64-server.zip. Each unpacks into one folder
# with the program in bin/ (the client with Qt and its other libraries beside it) and the licences in doc/.
# Included by packaging/CMakeLists.txt on Windows only.
set(MIRANDOLEN_WINDOWS_DOCDIR doc)
if(MIRANDOLEN_BUILD_APP)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/copyright ${PROJECT_SOURCE_DIR}/assets/fonts/MaterialIcons-Regular.copyright
                ${PROJECT_SOURCE_DIR}/assets/fonts/Apache-2.0.txt
          DESTINATION ${MIRANDOLEN_WINDOWS_DOCDIR} COMPONENT client)
endif()
if(MIRANDOLEN_BUILD_SERVER)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/copyright DESTINATION ${MIRANDOLEN_WINDOWS_DOCDIR} COMPONENT server)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME mirandolen)
set(CPACK_PACKAGE_VENDOR "Mirandolen developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_HOMEPAGE_URL ${MIRANDOLEN_HOMEPAGE})
set(CPACK_SYSTEM_NAME win64)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL)
if(MIRANDOLEN_BUILD_APP)
  list(APPEND CPACK_COMPONENTS_ALL client)
endif()
if(MIRANDOLEN_BUILD_SERVER)
  list(APPEND CPACK_COMPONENTS_ALL server)
endif()
include(CPack)
