#include "kelm/runtime/static_codegen/exchange_step.h"

#include <algorithm>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "fmt/format.h"

namespace kelm_runtime::static_codegen {
namespace {

// Per-instance scratch lists: up to 64 instances (most templates) they stay
// on the stack, so planning a step allocates only what it returns.
template <typename T>
using Small = absl::InlinedVector<T, 64>;

using kelm_compiler::LoweredTileStep;

// The step index of every instance at `position`; stops with an internal
// error when one of them is no exchange step.
Small<uint64_t> instance_steps(const kelm_compiler::LoweredTileProgram& program,
                               std::span<const IndexRange> phase_steps, uint64_t position,
                               std::span<const TemplateExchangeInputs> inputs) {
  Small<uint64_t> step_of;
  step_of.reserve(phase_steps.size());
  for (const IndexRange& range : phase_steps) {
    const uint64_t index = range.start + position;
    if (position >= range.size() || index >= program.steps.size() || index >= inputs.size() ||
        !std::holds_alternative<LoweredTileStep::Exchange>(program.steps[index].variant)) {
      internal_error(
          fmt::format("template exchange position {} of steps {}..{} is no exchange step", position,
                      range.start, range.end));
    }
    step_of.push_back(index);
  }
  return step_of;
}

// 1 for every instance whose exchange takes part, 0 for the others.
Small<uint32_t> instance_activity(const kelm_compiler::LoweredTileProgram& program,
                                  std::span<const uint64_t> step_of) {
  const auto exchange_at = [&](uint64_t index) -> const LoweredTileStep::Exchange& {
    return std::get<LoweredTileStep::Exchange>(program.steps[index].variant);
  };
  // Each instance's row is two cache misses away (its box, then its words):
  // ask for every box, then every row's words, so the misses overlap.
  // Without this, the device benchmark's plan_static_templates took 9%
  // longer at 48 layers (74 ms against 68, fastest of 12 runs each).
  for (const uint64_t index : step_of) {
    if (const kelm_compiler::ExchangeRow& row = exchange_at(index).row) {
      __builtin_prefetch(row.get(), 0, 3);
    }
  }
  for (const uint64_t index : step_of) {
    if (const kelm_compiler::ExchangeRow& row = exchange_at(index).row) {
      __builtin_prefetch(row->data(), 0, 3);
    }
  }
  Small<uint32_t> activity;
  activity.reserve(step_of.size());
  for (const uint64_t index : step_of) {
    activity.push_back(kelm_compiler::exchange_is_active(exchange_at(index)) ? 1 : 0);
  }
  return activity;
}

// The sender patch's word offset (of the first instance that has one), and
// its address and instruction as values: the address only when the offsets
// differ, nothing without any patch.
[[nodiscard]] Result<void> plan_sender(std::span<const TemplateExchangeInputs> inputs,
                                       std::span<const uint64_t> step_of, TemplateRecords& records,
                                       StaticTemplateStep::Exchange& step) {
  const StaticPlanPatch* first_patch = nullptr;
  bool offsets_differ = false;
  for (const uint64_t index : step_of) {
    const std::optional<StaticPlanPatch>& patch = inputs[index].sender_patch;
    if (!patch) continue;
    if (first_patch == nullptr) {
      first_patch = &*patch;
    } else if (patch->word_offset != first_patch->word_offset) {
      offsets_differ = true;
    }
  }
  if (first_patch == nullptr) return {};
  // One value per instance from its sender patch, 0 without one.
  const auto patch_column = [&](auto field) {
    Small<uint32_t> column;
    column.reserve(step_of.size());
    for (const uint64_t index : step_of) {
      const std::optional<StaticPlanPatch>& patch = inputs[index].sender_patch;
      column.push_back(patch ? field(*patch) : 0);
    }
    return column;
  };
  step.sender_word_offset = first_patch->word_offset;
  if (offsets_differ) {
    Result<TemplateValue> address = records.values(std::span<const uint32_t>(
        patch_column([](const StaticPlanPatch& p) { return p.word_address; })));
    if (!address) return std::unexpected(address.error());
    step.sender_address = *address;
  }
  Result<TemplateValue> instruction = records.values(std::span<const uint32_t>(
      patch_column([](const StaticPlanPatch& p) { return p.instruction; })));
  if (!instruction) return std::unexpected(instruction.error());
  step.sender_instruction = *instruction;
  return {};
}

// The instances' normalised rows, with the index of the longest (the first
// of that length) and the length of the next longest: past that length only
// the longest row has words.
struct InstanceRows {
  Small<std::span<const uint32_t>> rows;
  size_t longest = 0;
  size_t width = 0;
  size_t second_width = 0;
};

[[nodiscard]] Result<InstanceRows> instance_rows(std::span<const TemplateExchangeInputs> inputs,
                                                 std::span<const uint64_t> step_of) {
  InstanceRows found;
  found.rows.reserve(step_of.size());
  for (const uint64_t index : step_of) {
    if (!inputs[index].normalized_row) return fail("template exchange has no normalized row");
    found.rows.push_back(*inputs[index].normalized_row);
    const size_t length = found.rows.back().size();
    if (length > found.width) {
      found.second_width = found.width;
      found.width = length;
      found.longest = found.rows.size() - 1;
    } else {
      found.second_width = std::max(found.second_width, length);
    }
  }
  return found;
}

// Interns, in ascending word index, every plan word that differs between
// the instances' rows.
[[nodiscard]] Result<void> plan_differing_words(const InstanceRows& found, TemplateRecords& records,
                                                StaticTemplateStep::Exchange& step) {
  const Small<std::span<const uint32_t>>& rows = found.rows;
  // With one instance every column is all equal.
  const size_t width = rows.size() < 2 ? 0 : found.width;
  Small<uint32_t> column;  // one buffer for every word's column
  column.reserve(rows.size());
  for (size_t word = 0; word < width; ++word) {
    // Every other row reads 0 here, so the word differs exactly when the
    // longest row's word is not 0: a very long row among many short ones
    // costs its length, not its length times the instances.
    if (word >= found.second_width && rows[found.longest][word] == 0) continue;
    // A row shorter than the widest reads as 0 past its end. Most words are
    // the same in every row: the column is built only once one differs.
    const auto word_of = [&](std::span<const uint32_t> row) {
      return word < row.size() ? row[word] : 0;
    };
    const uint32_t first = word_of(rows.front());
    if (std::ranges::all_of(rows,
                            [&](std::span<const uint32_t> row) { return word_of(row) == first; })) {
      continue;
    }
    column.clear();
    for (const std::span<const uint32_t> row : rows) column.push_back(word_of(row));
    const Result<uint16_t> word_index = checked_cast<uint16_t>(word);
    if (!word_index) return std::unexpected(word_index.error());
    Result<TemplateValue> value = records.values(std::span<const uint32_t>(column));
    if (!value) return std::unexpected(value.error());
    step.plan_words.push_back({*word_index, *value});
  }
  return {};
}

// The instances' plan addresses as one value.
[[nodiscard]] Result<TemplateValue> plan_address(std::span<const TemplateExchangeInputs> inputs,
                                                 std::span<const uint64_t> step_of,
                                                 TemplateRecords& records) {
  Small<uint32_t> addresses;
  addresses.reserve(step_of.size());
  for (const uint64_t index : step_of) {
    if (!inputs[index].plan_address) return fail("template exchange has no plan address");
    addresses.push_back(*inputs[index].plan_address);
  }
  return records.values(std::span<const uint32_t>(addresses));
}

}  // namespace

Result<StaticTemplateStep::Exchange> plan_template_exchange_step(
    const kelm_compiler::LoweredTileProgram& program, std::span<const IndexRange> phase_steps,
    uint64_t position, std::span<const TemplateExchangeInputs> inputs, TemplateRecords& records) {
  const Small<uint64_t> step_of = instance_steps(program, phase_steps, position, inputs);
  // Activity is read first but interned last: the order of interning decides
  // the slot numbers.
  const Small<uint32_t> activity = instance_activity(program, step_of);
  StaticTemplateStep::Exchange step;
  if (Result<void> sender = plan_sender(inputs, step_of, records, step); !sender) {
    return std::unexpected(sender.error());
  }
  const Result<InstanceRows> rows = instance_rows(inputs, step_of);
  if (!rows) return std::unexpected(rows.error());
  if (Result<void> words = plan_differing_words(*rows, records, step); !words) {
    return std::unexpected(words.error());
  }
  const Result<TemplateValue> address = plan_address(inputs, step_of, records);
  if (!address) return std::unexpected(address.error());
  step.plan_address = *address;
  const Result<TemplateValue> active = records.values(std::span<const uint32_t>(activity));
  if (!active) return std::unexpected(active.error());
  step.active = *active;
  return step;
}

}  // namespace kelm_runtime::static_codegen
