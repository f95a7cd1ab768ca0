// Internal to the report component: the profile file's schema and the
// encodings that saving and opening share (see profile_file.h for the
// tables).
#pragma once

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kelm/runtime/profiling/device_profile.h"

namespace kelm_report::internal {

// A sample's tile comes through report_tiles by position, and its step, kernel and operation
// through steps and texts. The view names a slice by its kernel text, or by its operation text
// when the kernel text is empty. Kind 0 to 2 map to their categories, and every other kind is
// 'idle'.
inline constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE run(
  clock_hz INTEGER NOT NULL, tile_count INTEGER NOT NULL, library_version TEXT NOT NULL,
  saved_at TEXT NOT NULL, label TEXT, fingerprint TEXT NOT NULL,
  texts INTEGER NOT NULL, wide_values INTEGER NOT NULL, profile_tiles INTEGER NOT NULL,
  steps INTEGER NOT NULL, samples INTEGER NOT NULL, memory_tiles INTEGER NOT NULL,
  memory_regions INTEGER NOT NULL, checksum INTEGER NOT NULL) STRICT;
CREATE TABLE texts(id INTEGER PRIMARY KEY, text TEXT NOT NULL) STRICT;
CREATE TABLE wide_values(id INTEGER PRIMARY KEY, form INTEGER NOT NULL, number INTEGER NOT NULL,
  bytes INTEGER NOT NULL, tile INTEGER NOT NULL) STRICT;
CREATE TABLE profile_tiles(id INTEGER PRIMARY KEY, logical_tile INTEGER NOT NULL,
  step_count INTEGER NOT NULL) STRICT;
CREATE TABLE steps(id INTEGER PRIMARY KEY, kind INTEGER NOT NULL, local_index INTEGER NOT NULL,
  phase INTEGER NOT NULL, epoch INTEGER NOT NULL, operation INTEGER NOT NULL,
  kernel INTEGER NOT NULL, metadata BLOB NOT NULL) STRICT;
CREATE TABLE report_tiles(position INTEGER PRIMARY KEY, profile_tile INTEGER NOT NULL,
  physical_tile INTEGER NOT NULL, sample_count INTEGER NOT NULL) STRICT;
CREATE TABLE samples(id INTEGER PRIMARY KEY, position INTEGER NOT NULL, step INTEGER NOT NULL,
  start_cycle INTEGER NOT NULL, cycles INTEGER NOT NULL, start_ns INTEGER NOT NULL,
  dur_ns INTEGER NOT NULL) STRICT;
CREATE VIEW slices AS SELECT
  r.physical_tile AS tile, st.phase AS phase, st.epoch AS epoch,
  CASE st.kind WHEN 0 THEN 'exchange' WHEN 1 THEN 'compute' WHEN 2 THEN 'synchronization'
    ELSE 'idle' END AS category,
  CASE WHEN k.text <> '' THEN k.text ELSE o.text END AS name,
  s.start_ns AS start_ns, s.start_ns + s.dur_ns AS end_ns, s.dur_ns AS dur_ns
FROM samples AS s JOIN report_tiles AS r ON r.position = s.position
  JOIN steps AS st ON st.id = s.step JOIN texts AS k ON k.id = st.kernel
  JOIN texts AS o ON o.id = st.operation;
)sql";

// The memory tables are a separate schema from the profile tables. The index on tile serves
// lookups of one tile's regions.
inline constexpr std::string_view MEMORY_SCHEMA = R"sql(
CREATE TABLE memory_profile(memory_base INTEGER NOT NULL, memory_size INTEGER NOT NULL) STRICT;
CREATE TABLE memory_tiles(id INTEGER PRIMARY KEY, logical_tile INTEGER NOT NULL,
  physical_tile INTEGER NOT NULL, region_count INTEGER NOT NULL) STRICT;
CREATE TABLE memory_regions(id INTEGER PRIMARY KEY, tile INTEGER NOT NULL,
  address INTEGER NOT NULL, size INTEGER NOT NULL, category TEXT NOT NULL, name TEXT NOT NULL,
  tensor INTEGER, live_from INTEGER NOT NULL, live_until INTEGER NOT NULL) STRICT;
CREATE INDEX memory_regions_by_tile ON memory_regions(tile);
)sql";

// CRC-32 over a stream of values, buffered so that zlib sees large runs.
class Checksum {
 public:
  void add(int64_t value) {
    // Flushes first when the 8 bytes would not fit, so a value is never split across two flushes.
    if (used_ + sizeof value > buffer_.size()) flush();
    std::memcpy(buffer_.data() + used_, &value, sizeof value);
    used_ += sizeof value;
  }
  // Texts and byte spans both go through add_bytes, which puts their length in front: "ab" then
  // "c" differs from "a" then "bc".
  void add(std::string_view text) { add_bytes(text.data(), text.size()); }
  void add(std::span<const unsigned char> bytes) { add_bytes(bytes.data(), bytes.size()); }
  // A null (an absent value) differs from every number and text.
  void add_null() { add_bytes("\xff\xfe", 2); }
  uint32_t value() {
    // Pending bytes are folded in first; CRC-32 chains, so later adds continue the same checksum.
    flush();
    return static_cast<uint32_t>(crc_);
  }
  // Counts every byte fed in, length prefixes included, whether flushed or still buffered.
  uint64_t bytes() const { return bytes_ + used_; }

 private:
  void add_bytes(const void* data, size_t size) {
    add(static_cast<int64_t>(size));
    if (used_ + size > buffer_.size()) {
      flush();
      // A block larger than the whole 32 KiB buffer goes straight to crc32_z after the flush.
      // Chaining gives the same CRC as if it had been buffered, and the order of bytes is kept.
      if (size > buffer_.size()) {
        crc_ = crc32_z(crc_, static_cast<const Bytef*>(data), size);
        bytes_ += size;
        return;
      }
    }
    // A zero-length block adds only its length prefix, and the copy is skipped because its data
    // pointer may be null.
    if (size != 0) std::memcpy(buffer_.data() + used_, data, size);
    used_ += size;
  }
  void flush() {
    crc_ = crc32_z(crc_, buffer_.data(), used_);
    bytes_ += used_;
    used_ = 0;
  }
  std::array<Bytef, 1 << 15> buffer_{};
  size_t used_ = 0;
  // crc32_z with no data returns zlib's starting CRC value.
  uLong crc_ = crc32_z(0, nullptr, 0);
  uint64_t bytes_ = 0;
};

inline void put_varint(std::vector<unsigned char>& out, uint64_t value) {
  // Seven bits per byte, lowest first, with the top bit marking that more bytes follow: 300 is
  // written as 0xAC 0x02.
  while (value >= 0x80) {
    out.push_back(static_cast<unsigned char>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<unsigned char>(value));
}

// The next LEB128 number of `bytes` from `at`, or nothing when it runs off
// the end or past 64 bits.
inline std::optional<uint64_t> get_varint(std::span<const unsigned char> bytes, size_t& at) {
  uint64_t value = 0;
  // At most ten bytes are read (shifts 0 to 63). `at` is left after the last byte read, even when
  // nothing is returned.
  for (unsigned shift = 0; shift < 64 && at < bytes.size(); shift += 7) {
    const unsigned char byte = bytes[at++];
    value |= uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

// A value code as stored: the payload above the two form bits.
inline uint64_t stored_code(uint32_t code) {
  // The payload sits above and the form in the two low bits: payload 5 with form 1 is stored as 5
  // << 2 | 1 = 21.
  return uint64_t{kelm_runtime::profile_value_payload(code)} << 2 |
         static_cast<uint8_t>(kelm_runtime::profile_value_form(code));
}

}  // namespace kelm_report::internal
