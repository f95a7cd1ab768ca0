# kelm/version.h: the KELM_VERSION_* macros from the project version, and the
# kelm_version component with kelm_runtime::version().
if(PROJECT_VERSION_MINOR GREATER 99 OR PROJECT_VERSION_PATCH GREATER 99)
  message(FATAL_ERROR "KELM_VERSION packs minor and patch into two digits each")
endif()
configure_file(${PROJECT_SOURCE_DIR}/kelm/version.h.in
  ${PROJECT_BINARY_DIR}/include/kelm/version.h @ONLY)

kelm_component(NAME kelm_version SOURCES kelm/version.cc)
kelm_test(NAME kelm_version_test SOURCES kelm/version_test.cc DEPENDS kelm_version)
if(TARGET kelm_version_test)
  target_compile_definitions(kelm_version_test PRIVATE KELM_PROJECT_VERSION="${PROJECT_VERSION}")
endif()
