/*
 * Builds a synthetic transformer-like workload for a tile device: a schedule of alternating
 * exchange and compute phases, one lowered program per tile, the allocations and placement inputs
 * of every tile, and the exchange plan rows and patches that static code generation reads.
 * Generator appends phases strictly in order (prologue, then one eight-phase section per layer,
 * then the epilogue), and each phase helper reads the current phase count as its own index before
 * it pushes the phase. finish then derives peak memory, host bindings, template regions and
 * placement objects from what the phases left behind. deep_copy, with_instance_annotations and
 * count work on a finished workload.
 */
#include "testing/workload/device_workload.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "fmt/format.h"
#include "kelm/exchange/topology.h"
#include "testing/workload/mixing.h"

namespace kelm_workload {
namespace {

using kelm_compiler::Allocation;
using kelm_compiler::AllocationKind;
using kelm_compiler::KernelCommand;
using kelm_compiler::Layout;
using kelm_compiler::LoweredComputeCommand;
using kelm_compiler::LoweredTileProgram;
using kelm_compiler::LoweredTileStep;
using kelm_compiler::OpId;
using kelm_compiler::Phase;
using kelm_compiler::Sharding;
using kelm_compiler::TensorId;
using kelm_compiler::Transfer;
using kelm_runtime::AddressRange;
using kelm_runtime::static_codegen::StaticPlanPatch;

[[noreturn]] void workload_error(std::string_view message) {
  // The string_view is not null-terminated, so the length is passed to printf through the
  // precision field.
  std::fprintf(stderr, "internal error: %.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

// Tile memory map of the workload:
//   [0x78000, 0x7F000)  exchange staging buffers
//   [0x88000, 0xA0000)  weights, one stride per layer plus one for the model's own
//   [0xA0000, 0xC8000)  activations, two areas used by alternate layers
//   [0xC4000, 0xC4800)  host input ids, later the host output
//   [0xC8000, 0xE8000)  exchange plans, then template records (kept from placement)
constexpr uint32_t STAGING_X = 0x78000;
constexpr uint32_t STAGING_X_FAR = 0x79000;
constexpr uint32_t STAGING_KV = 0x7A000;
constexpr uint32_t STAGING_PARTIAL = 0x7C000;
constexpr uint32_t STAGING_GATHER = 0x7D000;
constexpr uint32_t STAGING_OUTPUT = 0x7E000;
constexpr uint32_t WEIGHT_BASE = 0x88000;
constexpr uint32_t WEIGHT_AREA = 0x18000;
constexpr uint32_t ACTIVATION_BASE = 0xA0000;
constexpr uint32_t ACTIVATION_AREA = 0x14000;
constexpr uint32_t HOST_IO = 0xC4000;
constexpr uint32_t PLAN_BASE = 0xC8000;
constexpr uint32_t PLAN_END = 0xE8000;

// Base words of a plan row's send and receive instructions; exchange_phase ORs the partner's
// physical tile number, shifted left by 4, into them.
constexpr uint32_t SEND_WORD = 0x78000000;
constexpr uint32_t RECEIVE_WORD = 0x7C000000;

// One command of a tile in a compute phase, with its operands' addresses.
struct TileCall {
  // The kernel command as the schedule keeps it; compute_phase copies its fields into the lowered
  // command before moving it into the phase.
  KernelCommand command;
  uint32_t output_address = 0;
  // Addresses of the command's inputs, in the same order as command.inputs (left, then right).
  absl::InlinedVector<uint32_t, 2> input_addresses;
};

// Builds one DeviceWorkload in w_ step by step; build() moves w_ out, so each Generator yields one
// workload.
class Generator {
 public:
  Generator(uint32_t layers, uint16_t tiles)
      : layers_(layers),
        tiles_(tiles),
        total_phases_(PROLOGUE_PHASES + LAYER_PHASES * layers + EPILOGUE_PHASES),
        topology_(kelm_exchange::Topology::w240()),
        inactive_row_(kelm_compiler::make_exchange_row({kelm_compiler::INACTIVE_EXCHANGE_WORD})) {
    // A per-layer weight stride, rounded down to 16 bytes and at least 64; at 12 layers 0x18000 /
    // 13 = 7561, rounded down to 7552 (0x1D80).
    weight_stride_ = std::max<uint32_t>((WEIGHT_AREA / (layers + 1)) & ~15u, 64);
    w_.layers = layers;
    w_.graph.schedule.tile_count = tiles;
    w_.programs.resize(tiles);
    w_.placement.resize(tiles);
    w_.codegen.resize(tiles);
    sends_.resize(tiles);
    receives_.resize(tiles);
    // Generous per-tile bounds of the layer sections' steps, allocations and
    // exchange steps, so that the big vectors grow without copying.
    const uint64_t steps_per_tile = 12 * uint64_t{layers} + 8;
    const uint64_t allocations_per_tile = 12 * uint64_t{layers} + 8;
    const uint64_t exchanges_per_tile = 5 * uint64_t{layers} + 4;
    w_.graph.schedule.allocations.reserve(allocations_per_tile * tiles);
    for (uint16_t t = 0; t < tiles; ++t) {
      w_.programs[t].tile = t;
      w_.programs[t].steps.reserve(steps_per_tile);
      w_.placement[t].allocations.reserve(allocations_per_tile);
      TileCodegenInput& codegen = w_.codegen[t];
      codegen.cursor = PLAN_BASE;
      codegen.plan_addresses.reserve(exchanges_per_tile);
      codegen.plan_rows.reserve(exchanges_per_tile);
      codegen.plan_patches.reserve(exchanges_per_tile);
    }
  }

  // The order is required: the prologue creates x_, mask_ and norm_weights_, which the layers and
  // epilogue read; each layer replaces x_ with its output; finish needs every exchange plan
  // written before it checks the plan cursors.
  DeviceWorkload build() {
    prologue();
    for (uint32_t l = 0; l < layers_; ++l) layer(l);
    epilogue();
    finish();
    return std::move(w_);
  }

 private:
  // Tile roles. Most tiles hold tensors; every 16th idles through the model.
  bool working(uint32_t t) const { return t < tiles_ && t % 16 != 15; }
  // Because t % 16 == 15 implies t % 8 == 7, every tile with t % 8 below 6 is working, so head
  // tiles are exactly those with t % 8 in 0 to 5.
  bool head(uint32_t t) const { return working(t) && t % 8 < 6; }
  bool softmax_tile(uint32_t t) const { return working(t) && t % 8 < 4; }
  bool reducing(uint32_t t) const { return working(t) && t % 4 != 3; }
  bool activating(uint32_t t) const { return working(t) && t % 2 == 0; }
  // Not limited to working tiles: tile 207 is an io tile although 207 % 16 == 15.
  bool io_tile(uint32_t t) const { return t % 23 == 0; }
  bool binds_weights(uint32_t t) const { return working(t) && t % 7 == 0; }
  uint32_t physical(uint32_t t) const { return topology_.logical_to_physical[t]; }

  // Slot layers_ (one past the last layer) is the model's own stride, split into halves and
  // quarters for embedding, mask and norm weights.
  uint32_t weights(uint32_t slot) const { return WEIGHT_BASE + slot * weight_stride_; }
  // Even layers use the area at ACTIVATION_BASE and odd layers the one 0x14000 above it, so a
  // layer's outputs never overwrite the area its input came from.
  uint32_t activations(uint32_t layer) const {
    return ACTIVATION_BASE + (layer % 2) * ACTIVATION_AREA;
  }
  // Number of phases pushed so far, which is also the index the next pushed phase receives.
  uint64_t phase_count() const { return w_.graph.schedule.phases.size(); }

  TensorId tensor(Sharding sharding, uint32_t alignment = 8) {
    // Tensor ids are the index of their layout, so later code indexes layouts by id.index.
    const TensorId id{w_.graph.schedule.layouts.size()};
    w_.graph.schedule.layouts.push_back(
        Layout{.tensor = id, .tiles = {}, .sharding = sharding, .alignment = alignment});
    return id;
  }

  // A size near `base`, varying by tile and tensor in steps of 8 bytes.
  uint32_t size_near(uint32_t base, uint32_t t, TensorId id) const {
    // The offset is a multiple of 8, so a base that is a multiple of 8 yields a multiple of 8; the
    // bound passed to pick is base / 64, e.g. 128 for 0x2000.
    return base - 8 * pick(t, id.index, 0x512E, std::max<uint32_t>(base / 64, 1));
  }

  void allocate(uint32_t t, TensorId id, uint32_t address, uint32_t size, uint64_t from,
                uint64_t until, AllocationKind kind) {
    w_.graph.schedule.allocations.push_back(Allocation{.tensor = id,
                                                       .tile = static_cast<uint16_t>(t),
                                                       .address = address,
                                                       .size = size,
                                                       .live_from = from,
                                                       .live_until = until,
                                                       .kind = std::move(kind)});
    // Each allocation also becomes an address range of the tile's placement input, which finish
    // sums for peak_sram.
    w_.placement[t].allocations.push_back(AddressRange{address, address + size});
    std::vector<uint16_t>& holders = w_.graph.schedule.layouts[id.index].tiles;
    // Only a repeat of the last holder is skipped, so consecutive allocations of one tensor on one
    // tile add the tile once.
    if (holders.empty() || holders.back() != t) holders.push_back(static_cast<uint16_t>(t));
  }
  void home(uint32_t t, TensorId id, uint32_t address, uint32_t size, uint64_t from,
            uint64_t until) {
    allocate(t, id, address, size, from, until, AllocationKind{AllocationKind::Home{}});
  }
  void alias(uint32_t t, TensorId id, TensorId source, uint32_t address, uint32_t size,
             uint64_t from, uint64_t until) {
    allocate(t, id, address, size, from, until,
             AllocationKind{AllocationKind::HomeAlias{.source = source}});
  }
  void staging(uint32_t t, TensorId id, uint32_t address, uint32_t size, uint64_t phase,
               uint64_t until) {
    // A staging allocation becomes live in the exchange phase that fills it, so its live_from is
    // that phase.
    allocate(t, id, address, size, phase, until,
             AllocationKind{AllocationKind::ExchangeStaging{.phase = phase}});
  }

  // One exchange phase, one transfer list per epoch. Every tile gets one
  // exchange step per epoch: a row naming its partners when it sends or
  // receives, the inactive row otherwise. `address_word` is the plan word
  // that points at the phase's buffers.
  void exchange_phase(const std::vector<std::vector<Transfer>>& epochs, uint32_t selector,
                      uint32_t address_word) {
    // Read before the push below, so this is the index of the phase being added.
    const uint64_t phase = phase_count();
    Phase::Exchange exchange;
    // The schedule keeps one transfer list for the whole phase, all epochs concatenated; only the
    // lowered rows are split by epoch.
    for (const auto& transfers : epochs) {
      exchange.transfers.insert(exchange.transfers.end(), transfers.begin(), transfers.end());
    }
    w_.graph.schedule.phases.push_back(Phase{std::move(exchange)});

    for (uint64_t epoch = 0; epoch < epochs.size(); ++epoch) {
      for (uint32_t t = 0; t < tiles_; ++t) {
        sends_[t].clear();
        receives_[t].clear();
      }
      for (const Transfer& transfer : epochs[epoch]) {
        // Pointers into the caller's epochs[epoch], not into the moved copy; they are only used
        // within this epoch's loop.
        sends_[transfer.source_tile].push_back(&transfer);
        receives_[transfer.destination_tile].push_back(&transfer);
      }
      for (uint32_t t = 0; t < tiles_; ++t) {
        LoweredTileProgram& program = w_.programs[t];
        TileCodegenInput& codegen = w_.codegen[t];
        // Each exchange step's row is laid out at the tile's plan cursor, which advances by four
        // bytes per row word.
        const uint32_t plan_address = codegen.cursor;
        std::optional<StaticPlanPatch> patch;
        kelm_compiler::ExchangeRow row;
        std::vector<uint32_t> normalized;
        // A tile that neither sends nor receives in this epoch still gets a step, with the
        // inactive row, so every tile meets every (phase, epoch).
        if (sends_[t].empty() && receives_[t].empty()) {
          row = inactive_row_;
          normalized = *inactive_row_;
        } else {
          std::vector<uint32_t> words;
          words.reserve(3 + sends_[t].size() + receives_[t].size());
          // The first word depends on selector + epoch; callers pass distinct selectors per kind
          // of phase, and the two-epoch activations exchange uses selector 2 so its epochs take 2
          // and 3.
          words.push_back(kelm_exchange::sans(static_cast<uint8_t>(selector + epoch)));
          uint32_t bytes = 0;
          for (const Transfer* send : sends_[t]) {
            words.push_back(SEND_WORD | (physical(send->destination_tile) << 4));
            bytes += send->bytes;
          }
          for (const Transfer* receive : receives_[t]) {
            words.push_back(RECEIVE_WORD | (physical(receive->source_tile) << 4));
            bytes += receive->bytes;
          }
          // The byte count covers sends and receives together; in the activations exchange's first
          // epoch a working tile sends 2048 bytes to the next working tile and receives 2048 from
          // the previous one, so this word holds 4096 / 4 = 1024.
          words.push_back(0x10000000 | (bytes / 4));
          // The plan word that addresses the phase's buffers, encoded as a word address.
          words.push_back(0x60000000 | (address_word >> 2));
          normalized = words;
          if (!sends_[t].empty()) {
            // The first send instruction is patched in per instance; the
            // normalised row leaves a hole for it.
            patch = StaticPlanPatch{.word_address = plan_address + 4,
                                    .word_offset = 1,
                                    .instruction = words[1] | 0x1000};
            normalized[1] = 0;
          }
          row = kelm_compiler::make_exchange_row(std::move(words));
        }
        // Example: one send and one receive make a five-word row, so the cursor moves 20 bytes.
        codegen.cursor += static_cast<uint32_t>(4 * row->size());
        // plan_addresses, plan_rows and plan_patches grow together, one entry per exchange step in
        // program order; the patch stays empty when the tile sends nothing.
        codegen.plan_addresses.push_back(plan_address);
        codegen.plan_rows.push_back(std::move(normalized));
        codegen.plan_patches.push_back(patch);
        program.steps.push_back(LoweredTileStep{
            LoweredTileStep::Exchange{.phase = phase, .epoch = epoch, .row = std::move(row)}});
      }
    }
  }

  // One compute phase; `calls_of(t, calls)` fills tile t's calls, in order.
  // Tiles without a call idle.
  template <typename F>
  void compute_phase(F&& calls_of) {
    const uint64_t phase = phase_count();
    // A compute phase's op id is its phase index.
    const OpId op{phase};
    Phase::Compute compute{.op = op, .commands = {}};
    std::vector<TileCall> calls;
    for (uint32_t t = 0; t < tiles_; ++t) {
      calls.clear();
      calls_of(t, calls);
      LoweredTileProgram& program = w_.programs[t];
      // A tile without a call still gets one idle step, so every tile has at least one step in
      // each compute phase.
      if (calls.empty()) {
        program.steps.push_back(
            LoweredTileStep{LoweredTileStep::IdleCompute{.op = op, .phase = phase}});
        continue;
      }
      for (TileCall& call : calls) {
        LoweredComputeCommand lowered{.op = op,
                                      .phase = phase,
                                      .output = call.command.output,
                                      .inputs = call.command.inputs,
                                      .output_address = call.output_address,
                                      .input_addresses = call.input_addresses,
                                      .arguments = call.command.arguments,
                                      .specialization = call.command.specialization,
                                      .metadata = call.command.metadata};
        program.steps.push_back(kelm_compiler::make_compute_step(std::move(lowered)));
        // The lowered command above copies these fields first, so this move must stay after it.
        compute.commands.push_back(std::move(call.command));
      }
    }
    // The phase's commands are in tile order, and within a tile in call order.
    w_.graph.schedule.phases.push_back(Phase{std::move(compute)});
  }

  static TileCall call(uint32_t t, std::string_view operation, std::string_view role,
                       std::vector<uint64_t> shape, TensorId output, uint32_t output_address,
                       TensorId left, uint32_t left_address, TensorId right, uint32_t right_address,
                       std::initializer_list<uint32_t> arguments, std::string label) {
    TileCall result;
    result.command.tile = static_cast<uint16_t>(t);
    result.command.output = output;
    // Every call has exactly two inputs; ops such as the in-place reductions pass the same tensor
    // as output and left input.
    result.command.inputs = {left, right};
    result.command.arguments.assign(arguments.begin(), arguments.end());
    result.command.specialization =
        kelm_compiler::SpecializationKey{.operation = std::string(operation),
                                         .shape = std::move(shape),
                                         .worker_count = 6,
                                         .role = std::string(role),
                                         .alignment = 8};
    result.command.metadata.emplace("label", std::move(label));
    result.output_address = output_address;
    result.input_addresses = {left_address, right_address};
    return result;
  }

  void prologue() {
    // The ids are 4-byte aligned; the other tensors use the default alignment of 8.
    ids_ = tensor(Sharding::Rows, 4);
    embedding_ = tensor(Sharding::Columns);
    mask_ = tensor(Sharding::Replicated);
    norm_weights_ = tensor(Sharding::Replicated);
    x_ = tensor(Sharding::Rows);
    // The model's own weight stride: embedding in its first half, mask in the third quarter, norm
    // weights in the last.
    const uint32_t model = weights(layers_);
    const uint64_t end = total_phases_;

    // Phase 0: the input tiles hand the token ids to their neighbours.
    std::vector<Transfer> transfers;
    for (uint32_t t = 0; t < tiles_; ++t) {
      if (io_tile(t)) home(t, ids_, HOST_IO, 0x400, 0, 2);
      if (!working(t) || io_tile(t)) continue;
      // Each working tile that is not an io tile takes its ids from the io tile at or below it,
      // e.g. tile 47 from tile 46; the source may be an io tile that is not working.
      const uint32_t source = t - t % 23;
      transfers.push_back(Transfer{.source_tile = static_cast<uint16_t>(source),
                                   .destination_tile = static_cast<uint16_t>(t),
                                   .tensor = ids_,
                                   .bytes = 256});
      // The staging buffer has the transfer's 256 bytes (0x100).
      staging(t, ids_, STAGING_X, 0x100, 0, 2);
    }
    exchange_phase({transfers}, 1, STAGING_X);

    // Phase 1: embedding gather on every working tile.
    compute_phase([&](uint32_t t, std::vector<TileCall>& calls) {
      if (!working(t)) return;
      home(t, embedding_, model, weight_stride_ / 2, 0, end);
      if (head(t)) home(t, mask_, model + weight_stride_ / 2, weight_stride_ / 4, 0, end);
      if (io_tile(t)) {
        home(t, norm_weights_, model + 3 * weight_stride_ / 4, weight_stride_ / 4, 0, end);
      }
      // Placed in the odd-layer area, so the first layer, which writes the even area, reads it
      // from elsewhere.
      const uint32_t x_address = activations(1) + 0x6000;
      home(t, x_, x_address, size_near(0x2000, t, x_), 1, 4);
      // io tiles read the ids from their own HOST_IO copy, the others from the staging buffer
      // phase 0 filled.
      calls.push_back(call(t, "embedding_gather_f16", "gather", {64, 768}, x_, x_address, ids_,
                           io_tile(t) ? HOST_IO : STAGING_X, embedding_, model, {50304, 768},
                           "embedding"));
    });
  }

  // What the phases of one layer section share: its number, its first
  // phase, its activation area and weights, and its tensors.
  struct Layer {
    uint32_t number;
    // Phase indices of the section are p to p + 7, one helper each in layer().
    uint64_t p;     // the section's first phase
    uint32_t area;  // its activation area
    uint32_t w;     // its weights
    TensorId x, w_qkv, qkv, q_view, scores, probs, partial_a, acc, partial_b, acc2, bias, act;
  };

  void layer(uint32_t l) {
    // Braced initialization evaluates in order, so phase_count() is read before any of the
    // section's phases exist and the section's tensor ids are consecutive in the order of the
    // fields.
    const Layer layer{.number = l,
                      .p = phase_count(),
                      .area = activations(l),
                      .w = weights(l),
                      .x = x_,
                      .w_qkv = tensor(Sharding::Columns),
                      .qkv = tensor(Sharding::Heads),
                      .q_view = tensor(Sharding::Heads),
                      .scores = tensor(Sharding::Heads),
                      .probs = tensor(Sharding::Heads),
                      .partial_a = tensor(Sharding::Rows),
                      .acc = tensor(Sharding::Rows),
                      .partial_b = tensor(Sharding::Rows),
                      .acc2 = tensor(Sharding::Rows),
                      .bias = tensor(Sharding::Replicated),
                      .act = tensor(Sharding::Rows)};
    qkv_weights_.push_back(layer.w_qkv);
    activations_exchange(layer);                           // p
    qkv_phase(layer);                                      // p + 1
    keys_values_exchange(layer);                           // p + 2
    attention_phase(layer);                                // p + 3
    // The phase argument must equal phase_count() at this point, since exchange_phase takes its
    // own index from phase_count() while the staging allocations use the argument.
    reduction_exchange(32, layer.partial_a, layer.p + 4);  // p + 4
    attention_reduce_phase(layer);                         // p + 5
    reduction_exchange(16, layer.partial_b, layer.p + 6);  // p + 6
    mlp_phase(layer);                                      // p + 7
    // The next layer, or the epilogue, takes this layer's gelu output as its input.
    x_ = layer.act;
  }

  // Activations to the next working tile, and every fourth tile's to a far one.
  void activations_exchange(const Layer& layer) {
    const uint64_t p = layer.p;
    std::vector<std::vector<Transfer>> epochs(2);
    for (uint32_t t = 0; t < tiles_; ++t) {
      if (!working(t)) continue;
      uint32_t next = (t + 1) % tiles_;
      while (!working(next)) next = (next + 1) % tiles_;
      if (next != t) {
        epochs[0].push_back(
            Transfer{static_cast<uint16_t>(t), static_cast<uint16_t>(next), layer.x, 2048});
        // The staged size is near the transfer's 2048 bytes (0x800) and lives through the qkv
        // phase that reads it.
        staging(next, layer.x, STAGING_X, size_near(0x800, next, layer.x), p, p + 2);
      }
      const uint32_t far = (t + 64) % tiles_;
      // The far transfer goes in the second epoch, so tiles that only take part in one of the two
      // transfers still get two exchange steps.
      if (t % 4 == 0 && far != t && working(far)) {
        epochs[1].push_back(
            Transfer{static_cast<uint16_t>(t), static_cast<uint16_t>(far), layer.x, 1024});
        staging(far, layer.x, STAGING_X_FAR, 0x400, p, p + 2);
      }
    }
    // The plan word points at the layer's activation area, not at a staging buffer.
    exchange_phase(epochs, 2, layer.area);
  }

  // The qkv gemm on every working tile.
  void qkv_phase(const Layer& layer) {
    const uint64_t p = layer.p;
    const uint32_t area = layer.area;
    compute_phase([&](uint32_t t, std::vector<TileCall>& calls) {
      if (!working(t)) return;
      // The qkv weights take the first half of the layer's stride and stay live for the whole run.
      home(t, layer.w_qkv, layer.w, weight_stride_ / 2, 0, total_phases_);
      home(t, layer.qkv, area, size_near(0x3000, t, layer.qkv), p + 1, p + 5);
      // On head tiles the query view aliases the first 0x1000 bytes of the qkv output at the same
      // address.
      if (head(t)) alias(t, layer.q_view, layer.qkv, area, 0x1000, p + 1, p + 4);
      TileCall gemm =
          call(t, "gemm_f16_accumulate", "matmul", {64, 768, 192}, layer.qkv, area, layer.x,
               STAGING_X, layer.w_qkv, layer.w, {}, fmt::format("layer{}.qkv", layer.number));
      // The output block is the tile's row and column in a grid 64 tiles wide, e.g. tile 130 is
      // block 2.2.
      gemm.command.metadata.emplace("output_block_row", fmt::format("{}", t / 64));
      gemm.command.metadata.emplace("output_block_column", fmt::format("{}", t % 64));
      calls.push_back(std::move(gemm));
    });
  }

  // Keys and values to the head tiles.
  void keys_values_exchange(const Layer& layer) {
    std::vector<std::vector<Transfer>> epochs(1);
    for (uint32_t t = 0; t < tiles_; ++t) {
      const uint32_t source = (t + 8) % tiles_;
      // Head tile t receives 1536 bytes from tile t + 8 (wrapping), skipped when that tile is idle
      // or wraps onto t.
      if (!head(t) || !working(source) || source == t) continue;
      epochs[0].push_back(
          Transfer{static_cast<uint16_t>(source), static_cast<uint16_t>(t), layer.qkv, 1536});
      // 0x600 is exactly the 1536 bytes received; the buffer stays live through the attention
      // phase at p + 3.
      staging(t, layer.qkv, STAGING_KV, 0x600, layer.p + 2, layer.p + 4);
    }
    exchange_phase(epochs, 4, STAGING_KV);
  }

  // Attention scores on the head tiles, softmax on half of them.
  void attention_phase(const Layer& layer) {
    const uint64_t p = layer.p;
    const uint32_t scores_address = layer.area + 0x3000;
    compute_phase([&](uint32_t t, std::vector<TileCall>& calls) {
      if (!head(t)) return;
      home(t, layer.scores, scores_address, size_near(0x2000, t, layer.scores), p + 3, p + 5);
      calls.push_back(call(t, "attention_scores_f16", "attention", {64, 128}, layer.scores,
                           scores_address, layer.q_view, layer.area, layer.qkv, STAGING_KV,
                           {0x3E000000}, fmt::format("layer{}.attn_scores", layer.number)));
      if (!softmax_tile(t)) return;
      // Softmax runs in place: probs aliases scores at the same address and the command writes
      // where it reads.
      alias(t, layer.probs, layer.scores, scores_address, 0x2000, p + 3, p + 5);
      calls.push_back(call(t, "softmax_f16", "attention", {64, 128}, layer.probs, scores_address,
                           layer.scores, scores_address, mask_,
                           weights(layers_) + weight_stride_ / 2, {128},
                           fmt::format("layer{}.softmax", layer.number)));
    });
  }

  // One round of a ring reduction at fixed addresses: partial sums from the
  // tile `distance` places on.
  void reduction_exchange(uint32_t distance, TensorId partial, uint64_t phase) {
    std::vector<std::vector<Transfer>> round(1);
    for (uint32_t t = 0; t < tiles_; ++t) {
      const uint32_t source = (t + distance) % tiles_;
      // Only reducing tiles (t % 4 != 3) receive; the two rounds of a layer use distances 32 and
      // 16.
      if (!reducing(t) || !working(source) || source == t) continue;
      round[0].push_back(
          Transfer{static_cast<uint16_t>(source), static_cast<uint16_t>(t), partial, 1024});
      staging(t, partial, STAGING_PARTIAL, 0x800, phase, phase + 2);
    }
    // Both rounds share selector 6 and the STAGING_PARTIAL buffer; their phases differ, so they
    // are separate barriers.
    exchange_phase(round, 6, STAGING_PARTIAL);
  }

  // The first round's sums into the accumulator.
  void attention_reduce_phase(const Layer& layer) {
    const uint32_t acc_address = layer.area + 0x5000;
    compute_phase([&](uint32_t t, std::vector<TileCall>& calls) {
      if (!reducing(t)) return;
      // The accumulator lives from this phase through the following layer phases up to p + 9; the
      // reduction adds the staged partial into it in place.
      home(t, layer.acc, acc_address, 0x1000, layer.p + 5, layer.p + 9);
      calls.push_back(call(t, "reduce_add_f16", "reduction", {64, 64}, layer.acc, acc_address,
                           layer.acc, acc_address, layer.partial_a, STAGING_PARTIAL, {},
                           fmt::format("layer{}.attn_reduce", layer.number)));
    });
  }

  // The second round's sums at the same address, then gelu.
  void mlp_phase(const Layer& layer) {
    const uint64_t p = layer.p;
    const uint32_t acc_address = layer.area + 0x5000;
    const uint32_t bias_address = layer.w + weight_stride_ / 2;
    compute_phase([&](uint32_t t, std::vector<TileCall>& calls) {
      if (!reducing(t)) return;
      // acc2 names the same bytes as acc, so the second round adds into the first round's sums.
      alias(t, layer.acc2, layer.acc, acc_address, 0x1000, p + 7, p + 10);
      calls.push_back(call(t, "reduce_add_f16", "reduction", {64, 64}, layer.acc2, acc_address,
                           layer.acc, acc_address, layer.partial_b, STAGING_PARTIAL, {},
                           fmt::format("layer{}.mlp_reduce", layer.number)));
      if (!activating(t)) return;
      // The bias takes the second half of the layer's stride, right after the qkv weights.
      home(t, layer.bias, bias_address, weight_stride_ / 4, 0, total_phases_);
      home(t, layer.act, layer.area + 0x6000, size_near(0x2000, t, layer.act), p + 7, p + 10);
      TileCall gelu = call(t, "gelu_f16", "activation", {64, 256}, layer.act, layer.area + 0x6000,
                           layer.acc2, acc_address, layer.bias, bias_address, {1},
                           fmt::format("layer{}.gelu", layer.number));
      gelu.command.metadata.emplace("fused", "bias");
      calls.push_back(std::move(gelu));
    });
  }

  void epilogue() {
    // First epilogue phase; the epilogue adds three phases, e to e + 2.
    const uint64_t e = phase_count();
    const TensorId x = x_;
    y_ = tensor(Sharding::Rows);
    // The same tensor as y_; the hand-off in phase e + 2 sends the normalised rows.
    const TensorId handed = y_;

    // The working tiles gather their rows on the io tiles.
    std::vector<Transfer> transfers;
    for (uint32_t t = 0; t < tiles_; ++t) {
      if (!working(t) || io_tile(t)) continue;
      transfers.push_back(
          Transfer{static_cast<uint16_t>(t), static_cast<uint16_t>(t - t % 23), x, 512});
    }
    for (uint32_t t = 0; t < tiles_; t += 23) {
      // Every io tile that has a successor tile gets the gather buffer, whether or not it is
      // working.
      if (t + 1 < tiles_) staging(t, x, STAGING_GATHER, 0x2000, e, e + 2);
    }
    exchange_phase({transfers}, 8, STAGING_GATHER);

    compute_phase([&](uint32_t t, std::vector<TileCall>& calls) {
      // The layernorm runs on every io tile, writing y_ over the ids' old location at HOST_IO.
      if (!io_tile(t)) return;
      home(t, y_, HOST_IO, 0x800, e + 1, e + 3);
      calls.push_back(call(t, "layernorm_f16", "normalization", {64, 768}, y_, HOST_IO, x,
                           STAGING_GATHER, norm_weights_, weights(layers_) + 3 * weight_stride_ / 4,
                           {0x3727C5AC}, "final_norm"));
    });

    transfers.clear();
    // Each io tile hands 2048 bytes of y_ to the tile after it, which is where bind_host_data
    // binds final_hidden.
    for (uint32_t t = 0; t + 1 < tiles_; t += 23) {
      transfers.push_back(
          Transfer{static_cast<uint16_t>(t), static_cast<uint16_t>(t + 1), handed, 2048});
      staging(t + 1, handed, STAGING_OUTPUT, 0x800, e + 2, e + 3);
    }
    exchange_phase({transfers}, 9, STAGING_OUTPUT);
  }

  void finish() {
    bind_host_data();
    load_norm_weights();
    for (uint32_t t = 0; t < tiles_; ++t) {
      uint32_t peak = 0;
      // The sum of every allocation's size on the tile, regardless of live ranges or overlapping
      // aliases.
      for (const AddressRange& range : w_.placement[t].allocations) peak += range.end - range.start;
      w_.graph.schedule.peak_sram[static_cast<uint16_t>(t)] = peak;
    }
    // A template region needs at least two instances; each layer section is one instance of
    // LAYER_PHASES phases starting after the prologue, so these constants must agree with the
    // phases layer() pushes.
    if (layers_ >= 2) {
      kelm_runtime::StaticTemplateRegion region{.name = "transformer_layer", .phase_instances = {}};
      for (uint64_t l = 0; l < layers_; ++l) {
        const uint64_t start = PROLOGUE_PHASES + l * LAYER_PHASES;
        region.phase_instances.push_back({start, start + LAYER_PHASES});
      }
      w_.template_regions.push_back(std::move(region));
    }
    // Runs last, after every exchange phase has advanced the plan cursors it checks.
    for (uint32_t t = 0; t < tiles_; ++t) place_objects(t);
  }

  // Bindings: the token ids and the output on the io tiles, the weights on
  // every seventh working tile, the handed-off rows on the tiles after the io
  // tiles.
  void bind_host_data() {
    const uint32_t model = weights(layers_);
    kelm_package::Binding ids{.name = "input_ids", .dtype = "u32", .shape = {}, .slices = {}};
    kelm_package::Binding logits{.name = "logits", .dtype = "f16", .shape = {}, .slices = {}};
    kelm_package::Binding hidden{.name = "final_hidden", .dtype = "f32", .shape = {}, .slices = {}};
    // One slice per io tile; with 240 tiles these are tiles 0, 23, ..., 230, so 11 slices each.
    for (uint32_t t = 0; t < tiles_; t += 23) {
      ids.slices.push_back({.tile = physical(t),
                            .tile_address = HOST_IO,
                            .file_offset = ids.slices.size() * 0x400,
                            .size = 0x400});
      // logits share HOST_IO with the ids; the ids are live only in phases 0 and 1 and y_ is
      // written there in the epilogue.
      logits.slices.push_back({.tile = physical(t),
                               .tile_address = HOST_IO,
                               .file_offset = logits.slices.size() * 0x800,
                               .size = 0x800});
      if (t + 1 < tiles_) {
        hidden.slices.push_back({.tile = physical(t + 1),
                                 .tile_address = STAGING_OUTPUT,
                                 .file_offset = hidden.slices.size() * 0x800,
                                 .size = 0x800});
      }
    }
    // Rows are slices: 256 u32 words make 0x400 bytes, and 1024 f16 values or 512 f32 values make
    // 0x800 bytes.
    ids.shape = {static_cast<uint32_t>(ids.slices.size()), 256};
    logits.shape = {static_cast<uint32_t>(logits.slices.size()), 1024};
    hidden.shape = {static_cast<uint32_t>(hidden.slices.size()), 512};
    w_.graph.host_inputs.push_back(std::move(ids));
    w_.graph.host_inputs.push_back(weight_binding("embedding.table", {50304, 768}, model));
    for (uint32_t l = 0; l < layers_; ++l) {
      w_.graph.host_inputs.push_back(
          weight_binding(fmt::format("layer{}.w_qkv", l), {768, 2304}, weights(l)));
    }
    w_.graph.host_outputs.push_back(std::move(logits));
    w_.graph.outputs.push_back(std::move(hidden));
  }

  // Half a weight stride at `address` on every tile that binds weights.
  kelm_package::Binding weight_binding(std::string name, std::vector<uint32_t> shape,
                                       uint32_t address) const {
    kelm_package::Binding binding{
        .name = std::move(name), .dtype = "f16", .shape = std::move(shape), .slices = {}};
    for (uint32_t t = 0; t < tiles_; ++t) {
      if (!binds_weights(t)) continue;
      binding.slices.push_back({.tile = physical(t),
                                .tile_address = address,
                                .file_offset = binding.slices.size() * (weight_stride_ / 2),
                                .size = weight_stride_ / 2});
    }
    return binding;
  }

  // The norm weights start out in tile memory.
  void load_norm_weights() {
    // The last quarter of the model's stride, where the prologue homed the norm weights on working
    // io tiles.
    const uint32_t address = weights(layers_) + 3 * weight_stride_ / 4;
    for (uint32_t t = 0; t < tiles_; t += 23) {
      // Only working io tiles hold the norm weights, so only they get initial words.
      if (!working(t)) continue;
      kelm_runtime::InitialBuffer buffer{
          .tile = static_cast<uint16_t>(t), .address = address, .words = {}};
      for (uint32_t i = 0; i < 64; ++i) buffer.words.push_back(0x3F800000u ^ pick(t, i, 7, 256));
      w_.graph.initial_buffers.push_back(std::move(buffer));
    }
  }

  // Placement inputs: a runtime image of 4 to 12 KiB past its start, code
  // objects of up to 4 KiB, data objects of up to 2 KiB.
  void place_objects(uint32_t t) {
    TilePlacementInput& input = w_.placement[t];
    input.tile = static_cast<uint16_t>(t);
    // 0x59000 plus a per-tile multiple of 16.
    input.runtime_end = 0x59000 + 16 * pick(t, 1, 0, 512);
    input.reserved = {AddressRange{PLAN_BASE, PLAN_END}};
    uint32_t offset = 0;
    const uint32_t code_count = 6 + pick(t, 2, 0, 11);
    for (uint32_t i = 0; i < code_count; ++i) {
      const uint32_t size = 256 + 8 * pick(t, 3, i, 480);
      // Code object ranges are relative to the code area's start, each starting at the previous
      // end rounded up to 16 bytes.
      input.code_objects.push_back({offset, offset + size});
      offset = (offset + size + 15) & ~15u;
    }
    offset = 0;
    const uint32_t data_count = 8 + pick(t, 4, 0, 17);
    for (uint32_t i = 0; i < data_count; ++i) {
      const uint32_t size = 16 + 8 * pick(t, 5, i, 250);
      input.data_objects.push_back({offset, offset + size});
      // Data objects pack the same way at 8-byte alignment.
      offset = (offset + size + 7) & ~7u;
    }
    // A cursor equal to PLAN_END is accepted: the last row then ends exactly at the area's end.
    if (w_.codegen[t].cursor > PLAN_END) {
      workload_error("exchange plans overrun their tile memory area");
    }
  }

  uint32_t layers_;
  uint32_t tiles_;
  uint64_t total_phases_;
  uint32_t weight_stride_ = 0;
  kelm_exchange::Topology topology_;
  kelm_compiler::ExchangeRow inactive_row_;
  DeviceWorkload w_;
  // Per tile, the transfers it sends and receives in the epoch exchange_phase is lowering; cleared
  // at each epoch.
  std::vector<std::vector<const Transfer*>> sends_;
  std::vector<std::vector<const Transfer*>> receives_;
  // x_ is the current activation tensor, replaced by each layer; y_ is created in the epilogue.
  TensorId ids_, embedding_, mask_, norm_weights_, x_, y_;
  std::vector<TensorId> qkv_weights_;
};

}  // namespace

DeviceWorkload make_device_workload(uint32_t layers, uint16_t tiles) {
  // Zero layers are accepted: the workload then has only the prologue and epilogue and no template
  // region.
  if (tiles == 0 || tiles > DEVICE_TILES) workload_error("workload tile count out of range");
  return Generator(layers, tiles).build();
}

DeviceWorkload deep_copy(const DeviceWorkload& workload) {
  // Everything but the programs is copied by value; the programs are rebuilt below.
  DeviceWorkload copy{.layers = workload.layers,
                      .graph = workload.graph,
                      .programs = {},
                      .template_regions = workload.template_regions,
                      .placement = workload.placement,
                      .codegen = workload.codegen};
  copy.programs.reserve(workload.programs.size());
  for (const LoweredTileProgram& program : workload.programs) {
    LoweredTileProgram& target = copy.programs.emplace_back();
    target.tile = program.tile;
    target.steps.reserve(program.steps.size());
    // Each exchange row and compute command is rebuilt from its contents with make_exchange_row or
    // make_compute_step instead of copying the step; a null row or command stays as it was, and
    // idle steps are copied.
    for (const LoweredTileStep& step : program.steps) {
      if (const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step.variant)) {
        target.steps.push_back(LoweredTileStep{LoweredTileStep::Exchange{
            .phase = exchange->phase,
            .epoch = exchange->epoch,
            .row = exchange->row ? kelm_compiler::make_exchange_row(*exchange->row) : nullptr}});
      } else if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&step.variant)) {
        target.steps.push_back(
            compute->command ? kelm_compiler::make_compute_step(*compute->command) : step);
      } else {
        target.steps.push_back(step);
      }
    }
  }
  return copy;
}

namespace {

// "<label> block <row>.<column>" in a grid 64 tiles wide, e.g. "layer0.qkv block 2.2" for tile
// 130.
std::string block_label(const std::map<std::string, std::string>& metadata, uint32_t tile) {
  const auto label = metadata.find("label");
  return fmt::format("{} block {}.{}", label == metadata.end() ? "" : label->second, tile / 64,
                     tile % 64);
}

}  // namespace

DeviceWorkload with_instance_annotations(const DeviceWorkload& workload) {
  DeviceWorkload annotated = workload;
  for (Phase& phase : annotated.graph.schedule.phases) {
    auto* compute = std::get_if<Phase::Compute>(&phase.variant);
    if (compute == nullptr) continue;
    for (KernelCommand& command : compute->commands) {
      // Schedule commands are labelled by their own tile field; the lowered commands below by
      // their program's tile.
      command.metadata["label"] = block_label(command.metadata, command.tile);
    }
  }
  for (LoweredTileProgram& program : annotated.programs) {
    // Input addresses shift by 16 bytes per tile mod 61, e.g. 144 bytes on tile 70; output
    // addresses stay as they are.
    const uint32_t shift = 16 * (program.tile % 61);
    for (LoweredTileStep& step : program.steps) {
      const auto* compute = std::get_if<LoweredTileStep::Compute>(&step.variant);
      if (compute == nullptr || compute->command == nullptr) continue;
      LoweredComputeCommand command = *compute->command;
      command.metadata["label"] = block_label(command.metadata, program.tile);
      // Applying this to an annotated workload shifts the inputs again and appends a second block
      // suffix.
      for (uint32_t& address : command.input_addresses) address += shift;
      step = kelm_compiler::make_compute_step(std::move(command));
    }
  }
  return annotated;
}

WorkloadCounts count(const DeviceWorkload& workload) {
  WorkloadCounts counts;
  const kelm_runtime::ExecutableGraph& graph = workload.graph;
  counts.phases = graph.schedule.phases.size();
  counts.allocations = graph.schedule.allocations.size();
  for (const Phase& phase : graph.schedule.phases) {
    if (const auto* exchange = std::get_if<Phase::Exchange>(&phase.variant)) {
      counts.transfers += exchange->transfers.size();
    } else {
      // Every phase that is not an exchange is read as a compute phase; std::get throws for any
      // other alternative.
      counts.compute_commands += std::get<Phase::Compute>(phase.variant).commands.size();
    }
  }
  for (const LoweredTileProgram& program : workload.programs) {
    counts.lowered_steps += program.steps.size();
    for (const LoweredTileStep& step : program.steps) {
      // The bool adds 1 for each exchange step.
      counts.exchange_steps += std::holds_alternative<LoweredTileStep::Exchange>(step.variant);
    }
  }
  // Slices of host inputs, host outputs and graph outputs all count alike.
  for (const auto* bindings : {&graph.host_inputs, &graph.host_outputs, &graph.outputs}) {
    for (const kelm_package::Binding& binding : *bindings) {
      counts.binding_slices += binding.slices.size();
    }
  }
  return counts;
}

}  // namespace kelm_workload
