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
  # Only the library's namespaces are exported, less their internal helpers
  # (cmake/kelm.map.in). The version script is written just before each link
  # from the symbols the objects define.
  set(map_template ${PROJECT_SOURCE_DIR}/cmake/kelm.map.in)
  set(map_script ${PROJECT_SOURCE_DIR}/cmake/kelm_export_map.sh)
  set(map ${CMAKE_CURRENT_BINARY_DIR}/kelm.map)
  set(objects "")
  foreach(component IN LISTS KELM_COMPONENTS)
    list(APPEND objects $<TARGET_OBJECTS:${component}>)
  endforeach()
  add_custom_command(TARGET kelm PRE_LINK
    COMMAND sh ${map_script} ${CMAKE_NM} ${map_template} ${map} ${objects}
    COMMENT "Writing the export list of libkelm.so"
    COMMAND_EXPAND_LISTS VERBATIM)
  target_link_options(kelm PRIVATE "LINKER:--version-script=${map}" "LINKER:--no-undefined")
  set_property(TARGET kelm APPEND PROPERTY LINK_DEPENDS ${map_template} ${map_script})
endif()
