// Internal to the report component: interning tables for writers that give
// repeated texts small ids (1, 2, 3, ... in order of first use).
//
//   StringInterner names;
//   const StringInterner::Id role = names.intern("role");   // {1, true}
//   names.intern("role");                                   // {1, false}
//
// One table serves one kind of entry: ids count per table.
//
// Keys are copied into storage that never moves, so callers may pass views
// that die after the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace kelm_report::internal {

// 64 bits of a byte string, 8 bytes a step: multiply, rotate and xor, then
// a final mix. Spreads texts over hash tables; equality is always checked.
inline uint64_t hash_bytes(std::string_view bytes) {
  constexpr uint64_t K1 = 0x9E3779B97F4A7C15ull;
  constexpr uint64_t K2 = 0xC2B2AE3D27D4EB4Full;
  uint64_t a = bytes.size() * K1;
  uint64_t b = K2;
  size_t i = 0;
  for (; i + 16 <= bytes.size(); i += 16) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, bytes.data() + i, 8);
    std::memcpy(&y, bytes.data() + i + 8, 8);
    a = ((a ^ x) * K1);
    a = (a << 29) | (a >> 35);
    b = ((b ^ y) * K2);
    b = (b << 31) | (b >> 33);
  }
  uint64_t tail[2] = {0, 0};
  if (i < bytes.size()) std::memcpy(tail, bytes.data() + i, bytes.size() - i);
  a = (a ^ tail[0]) * K1;
  b = (b ^ tail[1]) * K2;
  uint64_t h = a ^ ((b << 32) | (b >> 32));
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h;
}

// Bytes that stay where they are until the arena dies.
class TextArena {
 public:
  std::string_view copy(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > BLOCK_SIZE / 4) {
      large_.push_back(std::make_unique<char[]>(text.size()));
      std::memcpy(large_.back().get(), text.data(), text.size());
      return std::string_view(large_.back().get(), text.size());
    }
    if (BLOCK_SIZE - used_ < text.size()) {
      blocks_.push_back(std::make_unique<char[]>(BLOCK_SIZE));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, text.data(), text.size());
    used_ += text.size();
    return std::string_view(at, text.size());
  }

 private:
  // 64 KiB. Against 4 KiB and 1 MiB at 12 layers, the Perfetto writer over
  // the compact report (CPU time, medians of 3 repetitions interleaved, each
  // beside this size in the same run): 63.3 against 68.4 ms and 60.4 against
  // 47.9 ms; on the annotated workload 81.6 against 97.5 ms and 95.0 against
  // 79.2 ms. No difference beyond the spread of those runs (about 15%): the
  // writers intern few texts, and blocks of any of these sizes are rare.
  static constexpr size_t BLOCK_SIZE = size_t{1} << 16;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::unique_ptr<char[]>> large_;
  size_t used_ = BLOCK_SIZE;  // no block yet
};

class StringInterner {
 public:
  struct Id {
    uint64_t iid;
    bool added;  // first use: the caller emits the definition
  };

  Id intern(std::string_view text) {
    if (const auto it = ids_.find(text); it != ids_.end()) return {it->second, false};
    const uint64_t iid = ++last_;
    ids_.emplace(arena_.copy(text), iid);
    return {iid, true};
  }

  // Like `intern`, but a text gets its id only at its second use: the first
  // gives id 0 (the caller writes the text itself) and only records the text.
  Id intern_repeated(std::string_view text) {
    const auto it = ids_.find(text);
    if (it == ids_.end()) {
      ids_.emplace(arena_.copy(text), 0);
      return {0, false};
    }
    if (it->second != 0) return {it->second, false};
    it->second = ++last_;
    return {it->second, true};
  }

  // A new id for a text the caller keeps track of itself.
  uint64_t next_id() { return ++last_; }

  // The id of `text` when it has one, else 0.
  uint64_t find(std::string_view text) const {
    const auto it = ids_.find(text);
    return it == ids_.end() ? 0 : it->second;
  }

 private:
  struct Hash {
    size_t operator()(std::string_view text) const { return hash_bytes(text); }
  };
  // hash_bytes, not absl::Hash: Debian's Abseil hashes a std::string_view
  // through std::hash, whose std::_Hash_bytes took 12% to 16% of the trace
  // writer's time in profiles at 12 layers.
  absl::flat_hash_map<std::string_view, uint64_t, Hash> ids_;
  TextArena arena_;
  uint64_t last_ = 0;
};

}  // namespace kelm_report::internal
