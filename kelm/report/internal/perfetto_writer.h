// Internal to the report component: the Perfetto trace writer over a
// compact profile source (CompactProfileSource, report_source.h);
// kelm/report/perfetto_trace.h describes its output.
//
//   kelm_runtime::Result<void> written = internal::write_perfetto(source, out, options);
//
// PerfettoWriter is the writer itself, for a caller that writes one source
// more than once (the benchmarks' floor: a second write finds every step
// description and value already encoded).
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>

#include "kelm/report/internal/report_source.h"
#include "kelm/report/internal/text_output.h"
#include "kelm/report/internal/trace_time.h"
#include "kelm/report/trace_json.h"
#include "kelm/runtime/error.h"

namespace kelm_report::internal {

// Writes the trace of `source` to `out`. Fails as write_perfetto_trace does:
// with "profile time exceeds the trace's nanosecond range" when some sample
// ends after the trace's latest nanosecond, and as the report clock and the
// sink fail.
kelm_runtime::Result<void> write_perfetto(const CompactProfileSource& source, std::ostream& out,
                                          const TraceOptions& options);

// Fails when some sample of `source` ends after the trace's latest
// nanosecond, with the message above.
kelm_runtime::Result<void> check_perfetto_time_range(const CompactProfileSource& source,
                                                     const Clock& clock, uint32_t origin);

// Writes the whole trace of `source` into `sink` at each `write`; the
// source's times must have passed check_perfetto_time_range. Texts and
// step descriptions met by one write are known to the next.
class PerfettoWriter {
 public:
  PerfettoWriter(const CompactProfileSource& source, const TraceOptions& options,
                 const Clock& clock, uint32_t origin, TextSink& sink);
  ~PerfettoWriter();
  PerfettoWriter(const PerfettoWriter&) = delete;
  PerfettoWriter& operator=(const PerfettoWriter&) = delete;

  void write();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelm_report::internal
