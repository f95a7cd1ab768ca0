// Opens random and mutated profile files from memory. Whatever the bytes,
// opening gives an error naming the file or a report that every writer
// takes; an opened report saved again opens back to the same report.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "kelm/report/profile_file.h"
#include "kelm/report/run_summary.h"
#include "kelm/report/trace_json.h"

namespace {

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "profile file fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto opened = kelm_report::open_profile_bytes(std::span(data, size), "fuzzed.kelm");
  if (!opened) {
    if (opened.error().message.rfind("fuzzed.kelm: ", 0) != 0) finding("an error without the path");
    return 0;
  }
  const kelm_runtime::DeviceProfileReport& report = opened->report();
  std::ostringstream trace;
  if (!kelm_report::write_trace_json(report, trace)) finding("an opened report the trace refuses");
  (void)kelm_report::summarize(report);

  // Saved again, it opens back to the same samples (a file per process).
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("kelm_profile_file_fuzz_" + std::to_string(static_cast<long>(getpid())));
  if (const auto saved = kelm_report::save_profile(path, report); !saved) {
    // A run longer than the file's nanoseconds can hold is refused, not lost.
    if (saved.error().message.find("sample time beyond 2^63 ns") != std::string::npos) return 0;
    finding("an opened report that cannot be saved");
  }
  const auto again = kelm_report::open_profile(path);
  std::filesystem::remove(path);
  if (!again) finding("a saved report that does not open");
  if (!(again->report().to_profile_report() == report.to_profile_report())) {
    finding("a report that changed on its way through a file");
  }
  return 0;
}
