#include "kelm/report/perfetto_trace.h"

#include "kelm/report/internal/perfetto_writer.h"
#include "kelm/report/internal/report_source.h"

namespace kelm_report {

kelm_runtime::Result<void> write_perfetto_trace(const kelm_package::ProfileReport& report,
                                                std::ostream& out, const TraceOptions& options) {
  return internal::write_perfetto(internal::source_of(report), out, options);
}

kelm_runtime::Result<void> write_perfetto_trace(const kelm_runtime::DeviceProfileReport& report,
                                                std::ostream& out, const TraceOptions& options) {
  return internal::write_perfetto(internal::source_of(report), out, options);
}

}  // namespace kelm_report
