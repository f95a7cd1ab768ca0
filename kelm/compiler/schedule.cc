#include "kelm/compiler/schedule.h"

#include <cstdio>
#include <cstdlib>

namespace kelm_compiler {
namespace {

// A compute step with an empty box is a broken program: stop rather than read
// through it. (Same report as the runtime's internal errors; this component
// depends on nothing, so it writes the line itself.)
[[noreturn]] void missing_command() {
  std::fputs("internal error: lowered compute step without a command\n", stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

uint64_t phase_of(const LoweredTileStep& step) {
  struct Visitor {
    uint64_t operator()(const LoweredTileStep::Exchange& s) const { return s.phase; }
    uint64_t operator()(const LoweredTileStep::Compute& s) const {
      if (s.command == nullptr) missing_command();
      return s.command->phase;
    }
    uint64_t operator()(const LoweredTileStep::IdleCompute& s) const { return s.phase; }
  };
  return std::visit(Visitor{}, step.variant);
}

bool exchange_is_active(const LoweredTileStep::Exchange& exchange) {
  const std::span<const uint32_t> words = exchange.words();
  return words.empty() || words.front() != INACTIVE_EXCHANGE_WORD;
}

}  // namespace kelm_compiler
