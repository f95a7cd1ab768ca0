# Installs the headers, the `kelm` library and a package configuration so that
# another project can `find_package(kelm CONFIG REQUIRED)` and link `kelm::kelm`.
include(CMakePackageConfigHelpers)

install(TARGETS kelm EXPORT kelmTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(DIRECTORY kelm/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelm
  FILES_MATCHING PATTERN "*.h"
  PATTERN "*_test.h" EXCLUDE
  PATTERN "test_*.h" EXCLUDE)

set(KELM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kelm)
install(EXPORT kelmTargets NAMESPACE kelm:: DESTINATION ${KELM_CMAKE_DIR})

configure_package_config_file(cmake/kelmConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kelmConfig.cmake
  INSTALL_DESTINATION ${KELM_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kelmConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/kelmConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/kelmConfigVersion.cmake
  DESTINATION ${KELM_CMAKE_DIR})
