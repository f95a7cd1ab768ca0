# The `kelm` library's file name, version and, when shared, the symbols it
# exports.
#
# The shared object carries the project version (libkelm.so.0.1.0) and an ABI
# version in its soname. Before 1.0 any minor release may change the ABI, so
# the soname keeps major and minor (libkelm.so.0.1); from 1.0 on it is the
# major version alone. The same rule decides which versions kelmConfigVersion
# accepts (SameMinorVersion).
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(KELM_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
else()
  set(KELM_SOVERSION ${PROJECT_VERSION_MAJOR})
endif()
set_target_properties(kelm PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${KELM_SOVERSION})

if(BUILD_SHARED_LIBS AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # The components are compiled with -fvisibility=hidden: the API is what the
  # headers declare with KELM_EXPORT. The version script adds that nothing
  # outside the library's namespaces is exported either (the standard
  # library's template instances would otherwise be).
  set(map ${PROJECT_SOURCE_DIR}/cmake/kelm.map)
  target_link_options(kelm PRIVATE "LINKER:--version-script=${map}" "LINKER:--no-undefined")
  set_property(TARGET kelm APPEND PROPERTY LINK_DEPENDS ${map})
endif()
