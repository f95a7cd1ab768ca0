// Internal to the profiling component: the names and values of profile step
// metadata as the step builders hand them to a sink, and the one place where
// each becomes text.
//
// A builder never formats text itself. It passes a name (a fixed name, an
// indexed name such as input_{i}_tensor, a command's metadata key, or
// "next_" + such a key) and a value (text, a decimal number, a tile address,
// a shape, a boolean or a transfer). A sink that keeps records formats them
// at once with `append_text`; the compact device profile keeps numbers as
// numbers and formats them with the same functions when they are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fmt/compile.h"
#include "fmt/format.h"

namespace kelm_runtime::internal {

// Names every profile can hold. The compact profile interns them first, in
// this order, so a fixed name's text id is its enumerator.
enum class FixedName : uint8_t {
  Empty,  // the empty text, the kernel of a step that runs none
  Role,
  Shape,
  WorkerCount,
  Alignment,
  OutputTensor,
  OutputAddress,
  ActiveCommands,
  Active,
  ScheduledKernel,
  ScheduledRole,
  ScheduledShape,
  SendCount,
  ReceiveCount,
  SendBytes,
  ReceiveBytes,
  NextKernel,
  NextRole,
  True,   // a value, kept here so that booleans never need interning
  False,
};

inline constexpr std::string_view FIXED_NAMES[] = {
    "",               "role",          "shape",           "worker_count",    "alignment",
    "output_tensor",  "output_address", "active_commands", "active",          "scheduled_kernel",
    "scheduled_role", "scheduled_shape", "send_count",     "receive_count",   "send_bytes",
    "receive_bytes",  "next_kernel",   "next_role",       "true",            "false",
};

inline std::string_view text_of(FixedName name) { return FIXED_NAMES[static_cast<size_t>(name)]; }

// Names made of a prefix, a position in decimal and a suffix.
enum class IndexedName : uint8_t {
  InputTensor,   // "input_{i}_tensor"
  InputAddress,  // "input_{i}_address"
  Argument,      // "argument_{i}"
  Send,          // "send_{i}"
  Receive,       // "receive_{i}"
};
inline constexpr size_t INDEXED_NAME_KINDS = 5;

struct IndexedKey {
  IndexedName kind;
  uint64_t index;
};

// A key of a command's metadata, as it stands.
struct TextKey {
  std::string_view text;
};

// "next_" + a key of the next command's metadata.
struct NextKey {
  std::string_view key;
};

// Values. Text (std::string_view) and booleans need no type of their own.
struct Decimal {
  uint64_t value;
};
struct Address {
  uint32_t value;
};
struct ShapeValue {
  std::span<const uint64_t> sizes;
};
// "tensor={},{peer}={},bytes={}", the value of a send_{i} or receive_{i} entry.
struct TransferValue {
  static constexpr std::string_view DESTINATION = "destination_tile";
  static constexpr std::string_view SOURCE = "source_tile";

  uint64_t tensor;
  std::string_view peer;  // DESTINATION for a send, SOURCE for a receive
  uint16_t tile;
  uint32_t bytes;
};

// True for the entries a synchronisation step keeps of its exchange step:
// "active", "next_kernel", "next_role" and every "next_layer...".
inline bool kept_by_synchronization(FixedName name) {
  return name == FixedName::Active || name == FixedName::NextKernel ||
         name == FixedName::NextRole;
}
inline bool kept_by_synchronization(NextKey name) {
  return name.key == "kernel" || name.key == "role" || name.key.starts_with("layer");
}

// The text forms. Each appends to `out`.
inline void append_text(std::string& out, std::string_view text) { out.append(text); }
inline void append_text(std::string& out, FixedName name) { out.append(text_of(name)); }
inline void append_text(std::string& out, TextKey key) { out.append(key.text); }
inline void append_text(std::string& out, NextKey key) {
  out.append("next_");
  out.append(key.key);
}
inline void append_text(std::string& out, bool value) { out.append(value ? "true" : "false"); }

inline void append_text(std::string& out, Decimal number) {
  const fmt::format_int digits(number.value);
  out.append(digits.data(), digits.size());
}

// "0x" and lower-case hexadecimal without leading zeros; "0x0" for zero.
// (Formatted into a local buffer and appended once: formatting straight into
// the string resized it per piece, the most of a step's cost in texts.)
inline void append_text(std::string& out, Address address) {
  char buffer[16];
  const char* end = fmt::format_to(buffer, FMT_COMPILE("0x{:x}"), address.value);
  out.append(buffer, static_cast<size_t>(end - buffer));
}

// The decimal sizes joined by "x"; empty for an empty shape.
inline void append_text(std::string& out, ShapeValue shape) {
  for (size_t i = 0; i < shape.sizes.size(); ++i) {
    if (i != 0) out.push_back('x');
    append_text(out, Decimal{shape.sizes[i]});
  }
}

inline void append_text(std::string& out, IndexedKey key) {
  static constexpr std::string_view PREFIX[INDEXED_NAME_KINDS] = {"input_", "input_", "argument_",
                                                                  "send_", "receive_"};
  static constexpr std::string_view SUFFIX[INDEXED_NAME_KINDS] = {"_tensor", "_address", "", "",
                                                                  ""};
  const auto kind = static_cast<size_t>(key.kind);
  out.append(PREFIX[kind]);
  append_text(out, Decimal{key.index});
  out.append(SUFFIX[kind]);
}

inline void append_text(std::string& out, const TransferValue& transfer) {
  // "tensor=" 20 digits "," peer "=" 5 digits ",bytes=" 10 digits at the most.
  char buffer[64];
  const char* end =
      fmt::format_to(buffer, FMT_COMPILE("tensor={},"), transfer.tensor);
  const size_t head = static_cast<size_t>(end - buffer);
  end = fmt::format_to(buffer + head, FMT_COMPILE("={},bytes={}"), transfer.tile, transfer.bytes);
  out.reserve(out.size() + static_cast<size_t>(end - buffer) + transfer.peer.size());
  out.append(buffer, head);
  out.append(transfer.peer);
  out.append(buffer + head, static_cast<size_t>(end - buffer) - head);
}

template <typename T>
std::string text(const T& value) {
  std::string out;
  append_text(out, value);
  return out;
}

}  // namespace kelm_runtime::internal
