#include "kelm/compiler/schedule.h"

namespace kelm_compiler {

uint64_t phase_of(const LoweredTileStep& step) {
  struct Visitor {
    uint64_t operator()(const LoweredTileStep::Exchange& s) const { return s.phase; }
    uint64_t operator()(const LoweredTileStep::Compute& s) const { return s.command->phase; }
    uint64_t operator()(const LoweredTileStep::IdleCompute& s) const { return s.phase; }
  };
  return std::visit(Visitor{}, step.variant);
}

bool exchange_is_active(const LoweredTileStep::Exchange& exchange) {
  const std::span<const uint32_t> words = exchange.words();
  return words.empty() || words.front() != INACTIVE_EXCHANGE_WORD;
}

}  // namespace kelm_compiler
