// Half-open ranges [start, end): tile address ranges (32-bit bytes) and index
// ranges (64-bit phases, steps, slots). A range with end <= start is empty.
#pragma once

#include <cstdint>
#include <ostream>

namespace kelm_runtime {

struct AddressRange {
  uint32_t start = 0;
  uint32_t end = 0;

  bool operator==(const AddressRange&) const = default;
  auto operator<=>(const AddressRange&) const = default;  // by start, then end
};

struct IndexRange {
  uint64_t start = 0;
  uint64_t end = 0;

  bool operator==(const IndexRange&) const = default;
  auto operator<=>(const IndexRange&) const = default;

  bool empty() const { return start >= end; }
  // The number of indices; 0 for an inverted range, never a wrapped difference.
  uint64_t size() const { return empty() ? 0 : end - start; }
};

inline std::ostream& operator<<(std::ostream& out, const AddressRange& r) {
  return out << std::hex << "[0x" << r.start << ", 0x" << r.end << ")" << std::dec;
}

inline std::ostream& operator<<(std::ostream& out, const IndexRange& r) {
  return out << r.start << ".." << r.end;
}

}  // namespace kelm_runtime
