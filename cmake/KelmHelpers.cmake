include(GNUInstallDirs)

set(KELM_WARNING_FLAGS -Wall -Wextra -Wpedantic)
# g++ 12 at -O3 reports -Wrestrict inside libstdc++'s own std::string
# assignment (a known false positive of that release); later releases do not.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND KELM_WARNING_FLAGS -Wno-restrict)
endif()
if(KELM_WARNINGS_AS_ERRORS)
  list(APPEND KELM_WARNING_FLAGS -Werror)
endif()

set(KELM_COMPONENTS "" CACHE INTERNAL "object libraries bundled into kelm")

# kelm_component(NAME name SOURCES ... [DEPENDS component...])
# Declares one component as an object library. A component with no sources is
# still declared (as an empty object library) so that others can depend on it.
function(kelm_component)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPENDS" ${ARGN})
  add_library(${ARG_NAME} OBJECT ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PUBLIC kelm_base ${ARG_DEPENDS})
  # What the library exports is what its headers declare with KELM_EXPORT
  # (kelm/export.h); everything else, inline functions included, stays inside.
  target_compile_options(${ARG_NAME} PRIVATE ${KELM_WARNING_FLAGS}
    -fvisibility=hidden -fvisibility-inlines-hidden)
  set_property(TARGET ${ARG_NAME} PROPERTY KELM_DEPENDS ${ARG_DEPENDS})
  set(KELM_COMPONENTS ${KELM_COMPONENTS} ${ARG_NAME} CACHE INTERNAL "")
endfunction()

# Object files of an object library reach only the targets that link it
# directly, so a test links the whole closure of the components it names.
function(kelm_component_closure out)
  set(pending ${ARGN})
  set(seen "")
  while(pending)
    list(POP_FRONT pending component)
    if(component IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${component})
    get_property(deps TARGET ${component} PROPERTY KELM_DEPENDS)
    list(APPEND pending ${deps})
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# kelm_test(NAME name SOURCES ... DEPENDS component...)
# A GoogleTest program over the named components, registered with CTest.
function(kelm_test)
  if(NOT KELM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPENDS" ${ARGN})
  kelm_component_closure(components ${ARG_DEPENDS})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${components} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${ARG_NAME} PRIVATE ${KELM_WARNING_FLAGS})
  gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60)
endfunction()
