// One step of a static template: an exchange, a compute call, or idling.
//
// Every operand a step needs is a `TemplateValue` interned in the template's
// `TemplateRecords`, so one step serves all instances of the template.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelm/runtime/static_codegen/template_records.h"

namespace kelm_runtime::static_codegen {

struct StaticTemplateStep {
  // Runs each instance's precomputed exchange plan (see exchange_step.h).
  struct Exchange {
    // One plan word that differs between instances.
    struct PlanWord {
      uint16_t index = 0;  // the word's index within the plan
      TemplateValue value;
      bool operator==(const PlanWord&) const = default;
    };

    // The plan word that takes the sender instruction; absent without any
    // sender patch.
    std::optional<uint16_t> sender_word_offset;
    // Each instance's patched word address; only when the patches disagree on
    // the word offset.
    std::optional<TemplateValue> sender_address;
    // Each instance's sender instruction; present with `sender_word_offset`.
    std::optional<TemplateValue> sender_instruction;
    std::vector<PlanWord> plan_words;  // ascending word index
    TemplateValue plan_address;
    TemplateValue active;  // 1 where the instance's exchange is active, else 0

    bool operator==(const Exchange&) const = default;
  };

  // Calls one kernel with the same calling convention in every instance
  // (see compute_step.h).
  struct Compute {
    std::string operation;                   // of the first instance that runs the call
    std::vector<TemplateValue> operands;     // output address, input addresses, arguments
    std::optional<TemplateValue> kernel;     // only when the instances' kernels differ
    std::optional<TemplateValue> condition;  // only when some instance skips the call

    bool operator==(const Compute&) const = default;
  };

  // A relative phase in which no instance runs a compute call.
  struct Idle {
    bool operator==(const Idle&) const = default;
  };

  std::variant<Exchange, Compute, Idle> variant;

  bool operator==(const StaticTemplateStep&) const = default;
};

}  // namespace kelm_runtime::static_codegen
