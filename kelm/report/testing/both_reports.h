// Test-only: a writer's output for a hand-made `ProfileReport`, checked to
// be the same bytes when the report is taken the compact road (decoded
// against a device profile of the same steps).
//
//   const std::string trace = written_both_ways(
//       [](const auto& r, std::ostream& o, const TraceOptions& t) {
//         return write_trace_json(r, o, t);
//       },
//       report, options);
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>

#include "kelm/package/profile.h"
#include "kelm/report/trace_json.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/profiling/testing/compact_report.h"

namespace kelm_report::report_test {

// `write` is called as write(report, out, options) for both report types
// and returns a Result<void>. The traces are compared as whole strings
// without printing them: a binary trace makes an unreadable diff.
template <class Write>
std::string written_both_ways(Write write, const kelm_package::ProfileReport& report,
                              const TraceOptions& options) {
  std::ostringstream out;
  const kelm_runtime::Result<void> result = write(report, out, options);
  EXPECT_TRUE(result.has_value()) << result.error().message;
  std::ostringstream compact_out;
  const auto compact = kelm_runtime::profiling_test::compact_report_of(report);
  const kelm_runtime::Result<void> compact_result = write(compact->report, compact_out, options);
  EXPECT_TRUE(compact_result.has_value()) << compact_result.error().message;
  EXPECT_TRUE(compact_out.str() == out.str()) << "the compact report's trace differs";
  return out.str();
}

}  // namespace kelm_report::report_test
