// Internal to the report component: a table of step descriptions that a
// writer has already encoded, so that a description repeated over samples
// (the same step on many tiles) is encoded once and copied afterwards.
//
//   StepCodes codes;
//   codes.set_key(serialized_description);        // kind, name, metadata
//   StepCodes::Found found = codes.find(previous_at_this_index);
//   if (!found.entry) found.entry = codes.add(encoded_bytes);
//   codes.code(*found.entry);                     // the bytes to copy
//
// Descriptions are compared byte for byte on their serialization (see
// `serialize_step`): a hash only narrows the search, it never decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "kelm/report/internal/string_interner.h"

namespace kelm_report::internal {

// Appends `value` as four little-endian bytes.
inline void append_u32(std::vector<char>& out, uint32_t value) {
  char bytes[4];
  std::memcpy(bytes, &value, 4);
  out.insert(out.end(), bytes, bytes + 4);
}

// The serialization that identifies a step description: kind, display name,
// metadata count, then each metadata name and value, every text after its
// length. Two steps with equal serializations are encoded alike.
// `serialize_step_ids` writes the texts' ids instead, for sources that have
// them (one id per distinct text).
template <class Step>
void serialize_step(const Step& step, std::string_view name, std::vector<char>& out) {
  out.clear();
  out.push_back(static_cast<char>(step.kind()));
  const auto text = [&](std::string_view bytes) {
    append_u32(out, static_cast<uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
  };
  text(name);
  append_u32(out, static_cast<uint32_t>(step.metadata_size()));
  step.for_each_metadata([&](std::string_view entry_name, std::string_view value) {
    text(entry_name);
    text(value);
  });
}

template <class Step>
void serialize_step_ids(const Step& step, uint32_t name_id, std::vector<char>& out) {
  out.clear();
  out.push_back(static_cast<char>(step.kind()));
  append_u32(out, name_id);
  append_u32(out, static_cast<uint32_t>(step.metadata_size()));
  step.for_each_metadata_id(
      [&](uint32_t entry_name, std::string_view, uint32_t value, std::string_view) {
        append_u32(out, entry_name);
        append_u32(out, value);
      });
}

class StepCodes {
 public:
  using Entry = uint32_t;

  StepCodes() : slots_(1024, 0) {}

  // The serialization of the step being written; `find` and `add` use it.
  std::vector<char>& key() { return key_; }

  // The entry whose description equals the key: `candidate` first when
  // given (a likely match, checked without hashing), else by hash.
  std::optional<Entry> find(std::optional<Entry> candidate) {
    if (candidate && equal(*candidate)) return candidate;
    hash_ = hash_bytes(std::string_view(key_.data(), key_.size()));
    hashed_ = true;
    for (size_t slot = hash_ & (slots_.size() - 1);; slot = (slot + 1) & (slots_.size() - 1)) {
      const uint32_t stored = slots_[slot];
      if (stored == 0) return std::nullopt;
      if (entries_[stored - 1].hash == hash_ && equal(stored - 1)) return stored - 1;
    }
  }

  // Adds the key, encoded as `code`; call after a `find` that found nothing.
  Entry add(std::string_view code) {
    if (!hashed_) hash_ = hash_bytes(std::string_view(key_.data(), key_.size()));
    const Entry entry = add_code(code);
    Stored& stored = entries_[entry];
    stored.indexed = true;
    stored.hash = hash_;
    stored.key_offset = keys_.size();
    stored.key_size = key_.size();
    keys_.insert(keys_.end(), key_.begin(), key_.end());
    if (2 * ++indexed_ > slots_.size()) {
      grow();  // inserts the new entry too
    } else {
      insert(entry);
    }
    return entry;
  }

  // Adds a code that is found by its entry alone (a source that names its
  // step descriptions), not by key.
  Entry add_code(std::string_view code) {
    const auto entry = static_cast<Entry>(entries_.size());
    entries_.push_back(Stored{.hash = 0,
                              .key_offset = 0,
                              .key_size = 0,
                              .code_offset = codes_.size(),
                              .code_size = code.size(),
                              .uses = 1,
                              .indexed = false});
    codes_.insert(codes_.end(), code.begin(), code.end());
    return entry;
  }

  // Replaces the entry's code (a better encoding found at a later use).
  void recode(Entry entry, std::string_view code) {
    Stored& stored = entries_[entry];
    stored.code_offset = codes_.size();
    stored.code_size = code.size();
    codes_.insert(codes_.end(), code.begin(), code.end());
  }

  // Counts a use and returns how many there were before it.
  uint32_t use(Entry entry) { return entries_[entry].uses++; }

  std::string_view code(Entry entry) const {
    const Stored& stored = entries_[entry];
    return std::string_view(codes_.data() + stored.code_offset, stored.code_size);
  }

  // Starts the next step: its key is not hashed yet.
  void next() { hashed_ = false; }

 private:
  struct Stored {
    uint64_t hash;
    size_t key_offset;
    size_t key_size;
    size_t code_offset;
    size_t code_size;
    uint32_t uses;
    bool indexed = true;
  };

  bool equal(Entry entry) const {
    const Stored& stored = entries_[entry];
    return stored.key_size == key_.size() &&
           std::memcmp(keys_.data() + stored.key_offset, key_.data(), key_.size()) == 0;
  }

  void insert(Entry entry) {
    size_t slot = entries_[entry].hash & (slots_.size() - 1);
    while (slots_[slot] != 0) slot = (slot + 1) & (slots_.size() - 1);
    slots_[slot] = entry + 1;
  }

  void grow() {
    slots_.assign(2 * slots_.size(), 0);
    for (Entry entry = 0; entry < entries_.size(); ++entry) {
      if (entries_[entry].indexed) insert(entry);
    }
  }

  std::vector<char> key_;
  uint64_t hash_ = 0;
  bool hashed_ = false;
  std::vector<Stored> entries_;
  std::vector<uint32_t> slots_;  // entry + 1; 0 is empty
  size_t indexed_ = 0;           // entries in slots_
  std::vector<char> keys_;
  std::vector<char> codes_;
};

}  // namespace kelm_report::internal
