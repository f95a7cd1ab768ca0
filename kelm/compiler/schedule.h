// The compiled program as the compiler hands it to the runtime.
//
// Two levels: the `Schedule` is the global view (phases in execution order,
// tensor layouts, every allocation on every tile); a `LoweredTileProgram` is
// one tile's flat list of steps, each tagged with the global phase it belongs
// to. The runtime only reads these records.
//
//   kelm_compiler::LoweredTileProgram program{.tile = 7, .steps = {}};
//   program.steps.push_back(kelm_compiler::LoweredTileStep{
//       kelm_compiler::LoweredTileStep::IdleCompute{.op = {3}, .phase = 2}});
//   uint64_t phase = kelm_compiler::phase_of(program.steps[0]);  // 2
//
// Tile numbers are logical (0 .. tile_count - 1); tile addresses and sizes are
// bytes of one tile's memory.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "kelm/export.h"

namespace kelm_compiler {

// One tensor of the compiled graph; compared and hashed by its index alone.
struct TensorId {
  uint64_t index = 0;

  bool operator==(const TensorId&) const = default;
  auto operator<=>(const TensorId&) const = default;

  template <typename H>
  friend H AbslHashValue(H state, const TensorId& id) {
    return H::combine(std::move(state), id.index);
  }
};

// One operation of the compiled graph.
struct OpId {
  uint64_t index = 0;

  bool operator==(const OpId&) const = default;
  auto operator<=>(const OpId&) const = default;

  template <typename H>
  friend H AbslHashValue(H state, const OpId& id) {
    return H::combine(std::move(state), id.index);
  }
};

enum class Sharding : uint8_t {
  Replicated = 0,
  Rows = 1,
  Columns = 2,
  Heads = 3,
};

// How one tensor is spread over tiles. Carried for other consumers.
struct Layout {
  TensorId tensor;
  std::vector<uint16_t> tiles;
  Sharding sharding = Sharding::Replicated;
  uint32_t alignment = 0;

  bool operator==(const Layout&) const = default;
};

// One tile-to-tile movement of data in an exchange phase.
struct Transfer {
  uint16_t source_tile = 0;
  uint16_t destination_tile = 0;
  TensorId tensor;
  uint32_t bytes = 0;

  bool operator==(const Transfer&) const = default;
};

// One compiled variant of a kernel.
struct SpecializationKey {
  std::string operation;  // e.g. "add_u32"; "gemm_" names are special in memory profiles
  std::vector<uint64_t> shape;
  uint8_t worker_count = 0;
  std::string role;  // e.g. "elementwise"; may be empty
  uint32_t alignment = 0;

  bool operator==(const SpecializationKey&) const = default;
};

// One kernel invocation on one tile in a compute phase of the schedule.
struct KernelCommand {
  uint16_t tile = 0;
  TensorId output;
  absl::InlinedVector<TensorId, 2> inputs;
  absl::InlinedVector<uint32_t, 4> arguments;
  SpecializationKey specialization;
  // Keys the runtime reads: "label", and for "gemm_" operations
  // "output_block_row" and "output_block_column".
  std::map<std::string, std::string> metadata;

  bool operator==(const KernelCommand&) const = default;
};

// One global phase: exactly one of an exchange or a compute phase.
struct Phase {
  struct Exchange {
    std::vector<Transfer> transfers;
    bool operator==(const Exchange&) const = default;
  };
  // Tiles without a command idle through the phase; a tile may have several.
  struct Compute {
    OpId op;
    std::vector<KernelCommand> commands;
    bool operator==(const Compute&) const = default;
  };

  std::variant<Exchange, Compute> variant;

  bool operator==(const Phase&) const = default;
};

// Why a stretch of tile memory is allocated.
struct AllocationKind {
  // The tensor's own storage on the tile.
  struct Home {
    bool operator==(const Home&) const = default;
  };
  // The tensor occupies the storage of tensor `source`.
  struct HomeAlias {
    TensorId source;
    bool operator==(const HomeAlias&) const = default;
  };
  // A staging buffer of exchange phase `phase` that receives the tensor.
  struct ExchangeStaging {
    uint64_t phase = 0;
    bool operator==(const ExchangeStaging&) const = default;
  };

  std::variant<Home, HomeAlias, ExchangeStaging> variant;

  bool operator==(const AllocationKind&) const = default;
};

// One stretch [address, address + size) of one tile's memory holding a tensor.
struct Allocation {
  TensorId tensor;
  uint16_t tile = 0;
  uint32_t address = 0;
  uint32_t size = 0;
  uint64_t live_from = 0;
  uint64_t live_until = 0;
  AllocationKind kind;

  bool operator==(const Allocation&) const = default;
};

// The compiled program of all tiles.
struct Schedule {
  std::vector<Layout> layouts;
  std::vector<Phase> phases;            // a step's phase number indexes this array
  std::vector<Allocation> allocations;  // in no particular order
  uint16_t tile_count = 0;
  std::map<uint16_t, uint32_t> peak_sram;  // carried, not read by the runtime

  bool operator==(const Schedule&) const = default;
};

// One kernel invocation as one tile executes it, operands resolved to addresses.
// `input_addresses[i]` belongs to `inputs[i]`; both have the same length.
struct LoweredComputeCommand {
  OpId op;
  uint64_t phase = 0;
  TensorId output;
  absl::InlinedVector<TensorId, 2> inputs;
  uint32_t output_address = 0;
  absl::InlinedVector<uint32_t, 2> input_addresses;
  absl::InlinedVector<uint32_t, 4> arguments;
  SpecializationKey specialization;
  std::map<std::string, std::string> metadata;

  bool operator==(const LoweredComputeCommand&) const = default;
};

// An exchange row: the tile's exchange instruction words for one epoch.
// Shared and immutable, so steps stay cheap to copy.
using ExchangeRow = std::shared_ptr<const std::vector<uint32_t>>;

// The exchange word that marks a tile as taking no part in an epoch: the
// instruction word for selector 0.
inline constexpr uint32_t INACTIVE_EXCHANGE_WORD = 0x40C00000;

// One step of one tile.
struct LoweredTileStep {
  // The tile's part in exchange epoch `epoch` of exchange phase `phase`.
  struct Exchange {
    uint64_t phase = 0;
    uint64_t epoch = 0;
    ExchangeRow row;

    // Rows compare by their words, not by who holds them.
    bool operator==(const Exchange& other) const {
      return phase == other.phase && epoch == other.epoch &&
             std::ranges::equal(words(), other.words());
    }
    // The row's words; an absent row reads as empty.
    std::span<const uint32_t> words() const {
      return row ? std::span<const uint32_t>(*row) : std::span<const uint32_t>();
    }
  };
  // One kernel invocation; the box keeps the step small and copyable.
  struct Compute {
    std::shared_ptr<const LoweredComputeCommand> command;

    bool operator==(const Compute& other) const {
      if (command == nullptr || other.command == nullptr) return command == other.command;
      return *command == *other.command;
    }
  };
  // The tile has no command in compute phase `phase` of operation `op`.
  struct IdleCompute {
    OpId op;
    uint64_t phase = 0;
    bool operator==(const IdleCompute&) const = default;
  };

  std::variant<Exchange, Compute, IdleCompute> variant;

  bool operator==(const LoweredTileStep&) const = default;
};

// One tile's steps in execution order.
struct LoweredTileProgram {
  uint16_t tile = 0;
  std::vector<LoweredTileStep> steps;

  bool operator==(const LoweredTileProgram&) const = default;
};

// Makes a shared exchange row from its words.
inline ExchangeRow make_exchange_row(std::vector<uint32_t> words) {
  return std::make_shared<const std::vector<uint32_t>>(std::move(words));
}

// Boxes a compute command into a step.
inline LoweredTileStep make_compute_step(LoweredComputeCommand command) {
  return LoweredTileStep{
      LoweredTileStep::Compute{std::make_shared<const LoweredComputeCommand>(std::move(command))}};
}

// The global phase a step belongs to: the `phase` field of an exchange or idle
// step, the command's `phase` for a compute step. A compute step without a
// command is a broken program: it stops the process with
// "internal error: lowered compute step without a command".
KELM_EXPORT uint64_t phase_of(const LoweredTileStep& step);

// True unless the step's row starts with INACTIVE_EXCHANGE_WORD; an empty row
// counts as active.
KELM_EXPORT bool exchange_is_active(const LoweredTileStep::Exchange& exchange);

}  // namespace kelm_compiler
