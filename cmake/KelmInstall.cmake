# Installs the headers, the `kelm` library and a package configuration so that
# another project can `find_package(kelm CONFIG REQUIRED)` and link `kelm::kelm`.
include(CMakePackageConfigHelpers)

install(TARGETS kelm EXPORT kelmTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Public headers only: a component's internal helpers live in its `internal/`
# folder and test builders in its `testing/` folder, and neither is installed.
# scripts/check_install.sh compiles every installed header on its own.
install(DIRECTORY kelm/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelm
  FILES_MATCHING PATTERN "*.h"
  PATTERN "internal" EXCLUDE
  PATTERN "testing" EXCLUDE
  PATTERN "*_test.h" EXCLUDE
  PATTERN "test_*.h" EXCLUDE)
install(FILES ${PROJECT_BINARY_DIR}/include/kelm/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelm)

set(KELM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kelm)
install(EXPORT kelmTargets NAMESPACE kelm:: DESTINATION ${KELM_CMAKE_DIR})

get_target_property(kelm_type kelm TYPE)
if(kelm_type STREQUAL "STATIC_LIBRARY")
  set(KELM_STATIC_LIBRARY TRUE)
else()
  set(KELM_STATIC_LIBRARY FALSE)
endif()
configure_package_config_file(cmake/kelmConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kelmConfig.cmake
  INSTALL_DESTINATION ${KELM_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kelmConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/kelmConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/kelmConfigVersion.cmake
  cmake/Findspng.cmake
  DESTINATION ${KELM_CMAKE_DIR})

# kelm.pc for pkg-config. The prefix is found from the .pc file's own place,
# so the tree stays usable wherever `cmake --install --prefix` puts it. The
# public headers include Abseil and {fmt}, so both are public requirements.
set(KELM_PC_REQUIRES "absl_flat_hash_map absl_hash absl_inlined_vector fmt")
# libspng, SQLite and zlib are the library's own business (no public header includes it): a
# static libkelm needs it at link time, `pkg-config --static --libs kelm`.
set(KELM_PC_REQUIRES_PRIVATE "spng sqlite3 zlib")
file(RELATIVE_PATH KELM_PC_PREFIX_FROM_PCFILEDIR
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" KELM_PC_PREFIX_FROM_PCFILEDIR "${KELM_PC_PREFIX_FROM_PCFILEDIR}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(KELM_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(KELM_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(cmake/kelm.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kelm.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kelm.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
