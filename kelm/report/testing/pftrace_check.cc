// kelm_pftrace_check: reads a Perfetto protobuf trace with libprotobuf and
// checks the rules a trace reader relies on (kelm/report/testing/
// pftrace_reader.h lists them); with --same-as, also that it holds exactly
// the slices of a trace-event JSON file written from the same profile with
// the same options (same tracks, names, categories, times and arguments, in
// the same order).
//
//   kelm_pftrace_check out/trace.pftrace
//   kelm_pftrace_check out/trace.pftrace --same-as out/trace.json
//
// Prints one line of counts and exits 0, or prints what is wrong and exits 1
// (2 for bad arguments or an unreadable file).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fmt/format.h"
#include "kelm/report/testing/pftrace_json.h"
#include "kelm/report/testing/pftrace_reader.h"
#include "nlohmann/json.hpp"

namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty() || (args.size() != 1 && (args.size() != 3 || args[1] != "--same-as"))) {
    fmt::print(stderr, "usage: kelm_pftrace_check TRACE.pftrace [--same-as TRACE.json]\n");
    return 2;
  }
  const std::string path(args[0]);
  const std::optional<std::string> bytes = read_file(path);
  if (!bytes) {
    fmt::print(stderr, "{}: cannot read the file\n", path);
    return 2;
  }
  const kelm_report::pftrace::Decoded trace = kelm_report::pftrace::read(*bytes);
  if (!trace.error.empty()) {
    fmt::print(stderr, "{}: {}\n", path, trace.error);
    return 1;
  }
  if (args.size() == 3) {
    const std::string json_path(args[2]);
    const std::optional<std::string> text = read_file(json_path);
    if (!text) {
      fmt::print(stderr, "{}: cannot read the file\n", json_path);
      return 2;
    }
    const nlohmann::ordered_json json = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (json.is_discarded()) {
      fmt::print(stderr, "{}: not valid JSON\n", json_path);
      return 1;
    }
    if (const std::optional<std::string> problem = kelm_report::pftrace::difference(trace, json)) {
      fmt::print(stderr, "{} against {}: {}\n", path, json_path, *problem);
      return 1;
    }
  }
  fmt::print("{}: {} packets, {} tracks, {} slices, {} interned entries{}\n", path, trace.packets,
             trace.tracks.size(), trace.slices.size(), trace.interned_definitions,
             args.size() == 3 ? ", the same slices as the JSON trace" : "");
  return 0;
}
