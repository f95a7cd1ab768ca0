# Finds libspng, the PNG encoder of the report component's heat map, as the
# imported target spng::spng. Debian's libspng-dev installs a pkg-config file
# but no CMake package; pkg-config, when present, only gives hints.
#
#   find_package(spng REQUIRED)
#   target_link_libraries(app PRIVATE spng::spng)
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(PC_SPNG QUIET spng)
endif()
find_path(spng_INCLUDE_DIR spng.h HINTS ${PC_SPNG_INCLUDE_DIRS})
find_library(spng_LIBRARY NAMES spng spng_static HINTS ${PC_SPNG_LIBRARY_DIRS})
if(spng_INCLUDE_DIR AND EXISTS "${spng_INCLUDE_DIR}/spng.h")
  file(STRINGS "${spng_INCLUDE_DIR}/spng.h" spng_version_lines
    REGEX "^#define SPNG_VERSION_(MAJOR|MINOR|PATCH) [0-9]+")
  foreach(part MAJOR MINOR PATCH)
    string(REGEX REPLACE ".*SPNG_VERSION_${part} ([0-9]+).*" "\\1" spng_${part}
      "${spng_version_lines}")
  endforeach()
  set(spng_VERSION ${spng_MAJOR}.${spng_MINOR}.${spng_PATCH})
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(spng
  REQUIRED_VARS spng_LIBRARY spng_INCLUDE_DIR
  VERSION_VAR spng_VERSION)
mark_as_advanced(spng_INCLUDE_DIR spng_LIBRARY)

if(spng_FOUND AND NOT TARGET spng::spng)
  add_library(spng::spng UNKNOWN IMPORTED)
  set_target_properties(spng::spng PROPERTIES
    IMPORTED_LOCATION "${spng_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${spng_INCLUDE_DIR}")
  # A static libspng leaves zlib and the maths library to its user.
  if(spng_LIBRARY MATCHES "\\${CMAKE_STATIC_LIBRARY_SUFFIX}$")
    find_package(ZLIB REQUIRED)
    set_property(TARGET spng::spng PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB m)
  endif()
endif()
