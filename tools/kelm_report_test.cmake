# kelm-report's conventions on a one-layer run that the example saves:
# outputs equal to the example's own, and the exit statuses.
#   cmake -D KELM_REPORT=... -D DEVICE_REPORT=... -D WORK=dir -P kelm_report_test.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(expect_status status)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE got OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT got EQUAL status)
    message(FATAL_ERROR "${ARGN}: status ${got}, expected ${status}\n${out}\n${err}")
  endif()
  set(last_error "${err}" PARENT_SCOPE)
endfunction()

expect_status(0 ${DEVICE_REPORT} --layers 1 --out ${WORK}/default --trace both --save ${WORK}/default.kelm)
expect_status(0 ${DEVICE_REPORT} --layers 1 --out ${WORK}/even --slow-tiles 0 --save ${WORK}/even.kelm)

# The same bytes as the example wrote.
foreach(pair "summary --json|summary.json" "trace --format json|trace.json"
    "trace|trace.pftrace" "phases|phases.svg" "heatmap -o ${WORK}/h.png|heatmap.png"
    "memory|memory-device.svg" "memory --tile 0|memory-tile-0.svg")
  string(REPLACE "|" ";" fields "${pair}")
  list(GET fields 0 command)
  list(GET fields 1 expected)
  separate_arguments(command)
  if(expected STREQUAL "heatmap.png")
    expect_status(0 ${KELM_REPORT} ${command} ${WORK}/default.kelm)
    set(got ${WORK}/h.png)
  else()
    expect_status(0 ${KELM_REPORT} ${command} ${WORK}/default.kelm -o ${WORK}/got)
    set(got ${WORK}/got)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${got} ${WORK}/default/${expected}
    RESULT_VARIABLE differs)
  if(differs)
    message(FATAL_ERROR "kelm-report ${command} differs from the example's ${expected}")
  endif()
endforeach()

expect_status(0 ${KELM_REPORT} --version)
expect_status(0 ${KELM_REPORT} compare --help)
expect_status(0 ${KELM_REPORT} info ${WORK}/default.kelm)
expect_status(2 ${KELM_REPORT})
expect_status(2 ${KELM_REPORT} summary ${WORK}/default.kelm --top x)
expect_status(2 ${KELM_REPORT} trace ${WORK}/default.kelm --tiles 9-2)
expect_status(1 ${KELM_REPORT} info ${WORK}/missing.kelm)
if(NOT last_error MATCHES "missing.kelm: no such file")
  message(FATAL_ERROR "a missing file: ${last_error}")
endif()
expect_status(0 ${KELM_REPORT} compare ${WORK}/default.kelm ${WORK}/even.kelm --fail-if-slower 0
  --svg ${WORK}/compare.svg)
expect_status(3 ${KELM_REPORT} compare ${WORK}/even.kelm ${WORK}/default.kelm --fail-if-slower 1)
expect_status(0 ${KELM_REPORT} trace ${WORK}/default.kelm --tiles 0-63 --phases 2-5 -o ${WORK}/part)
