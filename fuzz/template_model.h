// Applying template patches, shared by the template harnesses.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "fuzz_check.h"
#include "kelm/runtime/static_codegen/patches.h"
#include "kelm/runtime/static_codegen/template_records.h"

namespace kelm_fuzz {

namespace sc = kelm_runtime::static_codegen;

// `record` with `patch` applied; checks that the entries ascend, name slots
// of the record, and that every delta applies to a plain value.
inline std::vector<sc::StaticTemplateRecordWord> apply_patch(
    std::vector<sc::StaticTemplateRecordWord> record, const sc::StaticTemplatePatch& patch) {
  int64_t previous_slot = -1;
  for (const sc::StaticTemplatePatchEntry& entry : patch) {
    FUZZ_CHECK(entry.slot > previous_slot, "patch entries not ascending");
    FUZZ_CHECK(entry.slot < record.size(), "patch entry past the record");
    previous_slot = entry.slot;
    auto& slot = record[entry.slot];
    if (const auto* delta =
            std::get_if<sc::StaticTemplatePatchValue::Delta>(&entry.value.variant)) {
      auto* value = std::get_if<sc::StaticTemplateRecordWord::Value>(&slot.variant);
      FUZZ_CHECK(value != nullptr, "delta applied to a symbol");
      FUZZ_CHECK(delta->delta != 0, "zero delta");
      value->value = static_cast<uint32_t>(int64_t{value->value} + delta->delta);
    } else {
      const auto& word = std::get<sc::StaticTemplatePatchValue::Word>(entry.value.variant).word;
      FUZZ_CHECK(!(word == slot), "word entry that changes nothing");
      slot = word;
    }
  }
  return record;
}

}  // namespace kelm_fuzz
