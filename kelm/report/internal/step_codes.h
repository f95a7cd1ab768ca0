// Internal to the report component: a table of step descriptions that a
// writer has already encoded, so that a description repeated over samples
// (the same step on many tiles) is encoded once and copied afterwards.
//
//   StepCodes codes;
//   serialize_step(step, name, codes.key());       // kind, name, metadata
//   codes.next();
//   std::optional<StepCodes::Entry> entry = codes.find(likely_entry);
//   if (!entry) entry = codes.add(encoded_bytes);
//   codes.code(*entry);                             // the bytes to copy
//
// Descriptions are compared byte for byte on their serialization: a hash
// only narrows the search, it never decides.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "kelm/report/internal/string_interner.h"

namespace kelm_report::internal {

// The serialization of one step description, built in place.
class StepKey {
 public:
  void clear() { size_ = 0; }
  std::string_view view() const { return std::string_view(data_.data(), size_); }

  void add_byte(char byte) {
    reserve(1);
    data_[size_++] = byte;
  }
  void add_u32(uint32_t value) {
    reserve(4);
    std::memcpy(data_.data() + size_, &value, 4);
    size_ += 4;
  }
  // The text after its length.
  void add_text(std::string_view text) {
    reserve(4 + text.size());
    const auto size = static_cast<uint32_t>(text.size());
    std::memcpy(data_.data() + size_, &size, 4);
    if (!text.empty()) std::memcpy(data_.data() + size_ + 4, text.data(), text.size());
    size_ += 4 + text.size();
  }

 private:
  void reserve(size_t more) {
    if (data_.size() - size_ < more) [[unlikely]]
      data_.resize(std::max(2 * data_.size(), size_ + more));
  }

  std::vector<char> data_ = std::vector<char>(256);
  size_t size_ = 0;
};

// The serialization that identifies a step description: kind, display name,
// metadata count, then each metadata name and value, every text after its
// length. Two steps with equal serializations are encoded alike.
// `serialize_step_ids` writes the texts' ids instead, for sources that have
// them (one id per distinct text).
template <class Step>
void serialize_step(const Step& step, std::string_view name, StepKey& out) {
  out.clear();
  out.add_byte(static_cast<char>(step.kind()));
  out.add_text(name);
  out.add_u32(static_cast<uint32_t>(step.metadata_size()));
  step.for_each_metadata([&](std::string_view entry_name, std::string_view value) {
    out.add_text(entry_name);
    out.add_text(value);
  });
}

template <class Step>
void serialize_step_ids(const Step& step, uint32_t name_id, StepKey& out) {
  out.clear();
  out.add_byte(static_cast<char>(step.kind()));
  out.add_u32(name_id);
  out.add_u32(static_cast<uint32_t>(step.metadata_size()));
  step.for_each_metadata_id([&](uint32_t entry_name, uint32_t value) {
    out.add_u32(entry_name);
    out.add_u32(value);
  });
}

class StepCodes {
 public:
  using Entry = uint32_t;

  StepCodes() : slots_(1024, 0) {}

  // The serialization of the step being written; `find` and `add` use it.
  StepKey& key() { return key_; }

  // The entry whose description equals the key: `candidate` first when
  // given (a likely match, checked without hashing), else by hash.
  std::optional<Entry> find(std::optional<Entry> candidate) {
    if (candidate && equal(*candidate)) return candidate;
    hash_ = hash_bytes(key_.view());
    hashed_ = true;
    for (size_t slot = hash_ & (slots_.size() - 1);; slot = (slot + 1) & (slots_.size() - 1)) {
      const uint32_t stored = slots_[slot];
      if (stored == 0) return std::nullopt;
      if (entries_[stored - 1].hash == hash_ && equal(stored - 1)) return stored - 1;
    }
  }

  // Adds the key, encoded as `code`; call after a `find` that found nothing.
  Entry add(std::string_view code) {
    if (!hashed_) hash_ = hash_bytes(key_.view());
    const Entry entry = add_code(code);
    Stored& stored = entries_[entry];
    stored.indexed = true;
    stored.hash = hash_;
    stored.key = bytes_.copy(key_.view());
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
    entries_.push_back(
        Stored{.hash = 0, .key = {}, .code = bytes_.copy(code), .uses = 1, .indexed = false});
    return entry;
  }

  // Replaces the entry's code (a better encoding found at a later use).
  void recode(Entry entry, std::string_view code) { entries_[entry].code = bytes_.copy(code); }

  // Counts a use and returns how many there were before it.
  uint32_t use(Entry entry) { return entries_[entry].uses++; }

  std::string_view code(Entry entry) const { return entries_[entry].code; }

  // Starts the next step: its key is not hashed yet.
  void next() { hashed_ = false; }

 private:
  struct Stored {
    uint64_t hash;
    std::string_view key;   // in bytes_
    std::string_view code;  // in bytes_
    uint32_t uses;
    bool indexed = true;
  };

  bool equal(Entry entry) const { return entries_[entry].key == key_.view(); }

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

  StepKey key_;
  uint64_t hash_ = 0;
  bool hashed_ = false;
  std::vector<Stored> entries_;
  std::vector<uint32_t> slots_;  // entry + 1; 0 is empty
  size_t indexed_ = 0;           // entries in slots_
  TextArena bytes_;              // keys and codes; they never move
};

}  // namespace kelm_report::internal
