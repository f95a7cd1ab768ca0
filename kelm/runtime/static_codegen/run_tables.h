// Compacting runs of exchange/compute pairs into tables.
//
// A tile often repeats one kernel call, each time after an exchange whose plan
// differs. Such a stretch (a run) can be emitted as a loop over a table that
// holds, per iteration, the iteration's exchange plan address and whether the
// exchange is active; the compute call is the same in every iteration.
//
//   Result<ExchangeComputeRuns> runs =
//       plan_exchange_compute_runs(program, plan_addresses, cursor, /*enabled=*/true);
//   if (runs) cursor = runs->cursor;
//
// Table word of pair k (the exchange step at start_step + 2k):
//
//   bits 31..2  the exchange plan address (a multiple of 4)
//   bit  1      0
//   bit  0      1 when the exchange is active
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kelm/compiler/schedule.h"
#include "kelm/export.h"
#include "kelm/runtime/error.h"

namespace kelm_runtime::static_codegen {

// One run: steps [start_step, start_step + 2 * iterations), an exchange at
// every even and a compute step at every odd offset.
struct ExchangeComputeRun {
  uint64_t start_step = 0;
  uint64_t iterations = 0;              // at least 2
  uint32_t table_address = 0;           // a multiple of 4
  std::vector<uint32_t> table_entries;  // one word per pair, in step order

  bool operator==(const ExchangeComputeRun&) const = default;
};

// The runs of one tile program, in ascending step order, and the first tile
// address after their tables.
struct ExchangeComputeRuns {
  std::vector<ExchangeComputeRun> runs;
  uint32_t cursor = 0;

  bool operator==(const ExchangeComputeRuns&) const = default;
};

// True when both calls name the same operation and have equal output
// address, input addresses and arguments. Nothing else of the calls counts.
KELM_EXPORT bool same_compute_abi(const kelm_compiler::LoweredComputeCommand& left,
                                  const kelm_compiler::LoweredComputeCommand& right);

// Finds the runs of `program`, greedily from the left: a run starts at an
// exchange followed by a call with exactly 2 inputs and no arguments, takes
// every following exchange/compute pair whose call has the same ABI as its
// first call, and needs at least 2 pairs. Each run's table is placed at the
// cursor rounded up to a word. The k-th address of `plan_addresses` belongs to
// the k-th exchange step. With `enabled` false nothing is examined and the
// cursor comes back unchanged.
//
// Fails, with nothing returned, with "unused exchange plan while finding
// compact compute runs", "compact compute run exchange has no plan address",
// "exchange plan address is not word aligned", "compact exchange/compute run
// table cursor 0x{:x} cannot be rounded up to a multiple of 4", "compact
// exchange/compute run table size overflow", "compact exchange/compute run
// table address overflow" or INTEGER_CONVERSION_MESSAGE.
[[nodiscard]] KELM_EXPORT Result<ExchangeComputeRuns> plan_exchange_compute_runs(
    const kelm_compiler::LoweredTileProgram& program, std::span<const uint32_t> plan_addresses,
    uint32_t cursor, bool enabled);

}  // namespace kelm_runtime::static_codegen
