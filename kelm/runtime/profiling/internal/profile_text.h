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

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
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
  True,  // a value, kept here so that booleans never need interning
  False,
};

inline constexpr std::string_view FIXED_NAMES[] = {
    "",
    "role",
    "shape",
    "worker_count",
    "alignment",
    "output_tensor",
    "output_address",
    "active_commands",
    "active",
    "scheduled_kernel",
    "scheduled_role",
    "scheduled_shape",
    "send_count",
    "receive_count",
    "send_bytes",
    "receive_bytes",
    "next_kernel",
    "next_role",
    "true",
    "false",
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

// A transfer read back from a step record's text (read_transfer, below).
struct RecordTransfer {
  TransferValue transfer;
};

// True for the entries of the next command's metadata that a
// synchronisation step keeps of its exchange step (it keeps "active",
// "next_kernel" and "next_role" too): "next_kernel", "next_role" and every
// "next_layer...".
inline bool kept_by_synchronization(NextKey name) {
  return name.key == "kernel" || name.key == "role" || name.key.starts_with("layer");
}

// The entries of an exchange step that its compact form keeps: the totals
// and what it says of the next command, never the per-transfer send_{i} and
// receive_{i}. The builders leave the others out when asked for the compact
// form; compact_exchange_profile drops them from a record by name.
inline constexpr bool kept_by_compact_exchange(FixedName name) {
  return name == FixedName::Active || name == FixedName::SendCount ||
         name == FixedName::ReceiveCount || name == FixedName::SendBytes ||
         name == FixedName::ReceiveBytes || name == FixedName::NextKernel ||
         name == FixedName::NextRole;
}
inline constexpr bool kept_by_compact_exchange(IndexedName) { return false; }
inline constexpr bool kept_by_compact_exchange(NextKey) { return true; }
inline constexpr std::string_view NEXT_PREFIX = "next_";
// The same rule, by the entry's text.
inline bool kept_by_compact_exchange(std::string_view name) {
  if (name.starts_with(NEXT_PREFIX)) return true;
  for (size_t i = 0; i < std::size(FIXED_NAMES); ++i) {
    if (FIXED_NAMES[i] == name) return kept_by_compact_exchange(static_cast<FixedName>(i));
  }
  return false;
}

// The text forms.
//
// Names and values that are texts already are read as views. Numbers,
// addresses, indexed names and transfers are short by construction: each is
// written to a stack buffer by `write_text`, which returns the end of what
// it wrote, and copied from there in one piece.

inline std::string_view view_of(std::string_view text) { return text; }
inline std::string_view view_of(FixedName name) { return text_of(name); }
inline std::string_view view_of(TextKey key) { return key.text; }
inline std::string_view view_of(bool value) { return value ? "true" : "false"; }

// The decimal digits of the largest value of an unsigned type.
template <std::unsigned_integral T>
inline constexpr size_t MOST_DIGITS = std::numeric_limits<T>::digits10 + 1;

// The longest text a `write_text` writes: a transfer (see below), longer
// than any number (20 digits), address ("0x" and 8 digits) or indexed name
// ("input_" 20 digits "_address").
inline constexpr size_t SHORT_TEXT_SIZE =
    std::string_view("tensor=").size() + MOST_DIGITS<uint64_t> + 1 + 16 + 1 +
    MOST_DIGITS<uint16_t> + std::string_view(",bytes=").size() + MOST_DIGITS<uint32_t>;
static_assert(SHORT_TEXT_SIZE == 67);

inline char* write_text(char* out, Decimal number) {
  return fmt::format_to(out, FMT_COMPILE("{}"), number.value);
}

// "0x" and lower-case hexadecimal without leading zeros; "0x0" for zero.
inline char* write_text(char* out, Address address) {
  return fmt::format_to(out, FMT_COMPILE("0x{:x}"), address.value);
}

// The number whose text write_text writes is exactly `text`, if there is
// one: digits without a sign or a leading zero, "0x" and lower-case hex.
// A profile of step records keeps such values as numbers, as a profile built
// from programs does. Both are inlined where they are called: out of line,
// the optional's return through memory stalled every call, and taking a
// record report into a profile took 240 ms against 229 ms (48 layers,
// 3 repetitions each).
[[gnu::always_inline]] inline std::optional<Decimal> read_decimal(std::string_view text) {
  if (text.empty() || text.size() > MOST_DIGITS<uint64_t> || (text[0] == '0' && text.size() > 1)) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (const char c : text) {
    const auto digit = static_cast<uint64_t>(static_cast<unsigned char>(c) - unsigned{'0'});
    if (digit > 9 || __builtin_mul_overflow(value, uint64_t{10}, &value) ||
        __builtin_add_overflow(value, digit, &value)) {
      return std::nullopt;
    }
  }
  return Decimal{value};
}

[[gnu::always_inline]] inline std::optional<Address> read_address(std::string_view text) {
  constexpr size_t MOST_HEX_DIGITS = 2 * sizeof(uint32_t);
  if (text.size() < 3 || text.size() > 2 + MOST_HEX_DIGITS || !text.starts_with("0x") ||
      (text[2] == '0' && text.size() > 3)) {
    return std::nullopt;
  }
  uint32_t value = 0;
  for (const char c : text.substr(2)) {
    uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    value = value << 4 | digit;
  }
  return Address{value};
}

// The transfer whose text is exactly `text`, if there is one: three
// "name=number" fields joined by ",", named "tensor", a peer and "bytes".
inline std::optional<TransferValue> read_transfer(std::string_view text) {
  // Most texts are not transfers: they fail here, before any search (the
  // searches below on every text took a record report into a profile in
  // 294 ms against 229 ms, 48 layers).
  if (!text.starts_with("tensor=")) return std::nullopt;
  // What comes before the first `separator` (nothing when there is none);
  // `text` keeps what comes after it.
  const auto cut = [&text](char separator) -> std::optional<std::string_view> {
    const size_t at = text.find(separator);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view before = text.substr(0, at);
    text.remove_prefix(at + 1);
    return before;
  };
  const std::optional<std::string_view> tensor_name = cut('=');
  const std::optional<std::string_view> tensor = cut(',');
  const std::optional<std::string_view> peer = cut('=');
  const std::optional<std::string_view> tile = cut(',');
  const std::optional<std::string_view> bytes_name = cut('=');
  if (!tensor_name || !tensor || !peer || !tile || !bytes_name || *tensor_name != "tensor" ||
      *bytes_name != "bytes") {
    return std::nullopt;
  }
  const std::optional<Decimal> tensor_number = read_decimal(*tensor);
  const std::optional<Decimal> tile_number = read_decimal(*tile);
  const std::optional<Decimal> bytes_number = read_decimal(text);
  if (!tensor_number || !tile_number || tile_number->value > UINT16_MAX || !bytes_number ||
      bytes_number->value > UINT32_MAX) {
    return std::nullopt;
  }
  TransferValue transfer{tensor_number->value,
                         {},
                         static_cast<uint16_t>(tile_number->value),
                         static_cast<uint32_t>(bytes_number->value)};
  if (*peer == TransferValue::DESTINATION) {
    transfer.peer = TransferValue::DESTINATION;
  } else if (*peer == TransferValue::SOURCE) {
    transfer.peer = TransferValue::SOURCE;
  } else {
    return std::nullopt;
  }
  return transfer;
}

inline char* write_text(char* out, IndexedKey key) {
  static constexpr std::string_view PREFIX[INDEXED_NAME_KINDS] = {"input_", "input_", "argument_",
                                                                  "send_", "receive_"};
  static constexpr std::string_view SUFFIX[INDEXED_NAME_KINDS] = {"_tensor", "_address", "", "",
                                                                  ""};
  const auto kind = static_cast<size_t>(key.kind);
  out = std::ranges::copy(PREFIX[kind], out).out;
  out = write_text(out, Decimal{key.index});
  return std::ranges::copy(SUFFIX[kind], out).out;
}

inline char* write_text(char* out, const TransferValue& transfer) {
  // The peer is one of the two names above; nothing longer fits the buffer.
  static_assert(TransferValue::DESTINATION.size() <= 16 && TransferValue::SOURCE.size() <= 16);
  return fmt::format_to(out, FMT_COMPILE("tensor={},{}={},bytes={}"), transfer.tensor,
                        transfer.peer.substr(0, 16), transfer.tile, transfer.bytes);
}

template <typename T>
concept ViewText = requires(const T& value) {
  { view_of(value) } -> std::same_as<std::string_view>;
};
template <typename T>
concept ShortText = requires(char* out, const T& value) {
  { write_text(out, value) } -> std::same_as<char*>;
};

// Appends the text of a name or value to `out`.
template <ViewText T>
void append_text(std::string& out, const T& value) {
  out.append(view_of(value));
}
template <ShortText T>
void append_text(std::string& out, const T& value) {
  char buffer[SHORT_TEXT_SIZE];
  out.append(buffer, static_cast<size_t>(write_text(buffer, value) - buffer));
}
inline void append_text(std::string& out, NextKey key) {
  out.append(NEXT_PREFIX);
  out.append(key.key);
}
// The decimal sizes joined by "x"; empty for an empty shape.
inline void append_text(std::string& out, ShapeValue shape) {
  for (size_t i = 0; i < shape.sizes.size(); ++i) {
    if (i != 0) out.push_back('x');
    append_text(out, Decimal{shape.sizes[i]});
  }
}

// Sets the empty string `out` to `text`. Inlined, with the record sink's
// `add`, wherever a builder writes an entry (see RecordSink::add).
[[gnu::always_inline]] inline void set_text(std::string& out, std::string_view text) {
  out.resize_and_overwrite(text.size(), [text](char* data, size_t) {
    std::ranges::copy(text, data);
    return text.size();
  });
}

// Sets the empty string `out` to the text of a name or value.
template <ViewText T>
[[gnu::always_inline]] inline void set_text(std::string& out, const T& value) {
  set_text(out, view_of(value));
}
template <ShortText T>
void set_text(std::string& out, const T& value) {
  char buffer[SHORT_TEXT_SIZE];
  set_text(out, std::string_view(buffer, write_text(buffer, value)));
}
inline void set_text(std::string& out, NextKey key) {
  out.reserve(5 + key.key.size());
  append_text(out, key);
}
inline void set_text(std::string& out, ShapeValue shape) { append_text(out, shape); }

}  // namespace kelm_runtime::internal
