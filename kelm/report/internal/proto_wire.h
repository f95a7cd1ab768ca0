// Internal to the report component: the protocol-buffer wire encoder of the
// writers. A message is described once, as a function that hands its fields
// to an encoder; the same description gives the message's size (FieldSize)
// and its bytes (FieldWriter), so a length never comes from arithmetic kept
// beside the bytes.
//
//   constexpr VarintField<1> UUID;
//   constexpr BytesField<2> NAME;
//   constexpr MessageField<60> TRACK;
//   const auto packet = [&](auto& fields) {
//     fields.add(TRACK, [&](auto& track) {
//       track.add(UUID, 7);
//       track.add(NAME, "tile 7");
//     });
//   };
//   char* out = buffer.claim(message_size(packet));
//   buffer.commit(write_message(out, packet));   // "\xE2\x03\x0A\x08\x07\x12\x06tile 7"
//
// Encoding (proto2 wire format): a field is its key (field number << 3 | wire
// type) as a varint, then a varint value (wire type 0) or a varint length and
// that many bytes (wire type 2). A field's number and wire type are part of
// its type, so its key bytes are constants of any length, made at compile
// time; field numbers outside 1 to 2^29 - 1 do not compile.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace kelm_report::internal {

inline constexpr uint32_t WIRE_VARINT = 0;
inline constexpr uint32_t WIRE_LENGTH = 2;

// The most bytes a varint takes (a 64-bit value).
inline constexpr size_t MAX_VARINT_SIZE = 10;

// The number of bytes of `value` as a varint: 1 to MAX_VARINT_SIZE.
constexpr size_t varint_size(uint64_t value) {
  if (value < 0x80) [[likely]]
    return 1;
  // Each byte carries 7 bits; (bits * 9 + 64) / 64 is ceil(bits / 7) for 1..64.
  const int bits = 64 - __builtin_clzll(value);
  return static_cast<size_t>((bits * 9 + 64) / 64);
}

// Writes `value` as a varint at `out`; returns the end. The one varint
// writer of the report component.
constexpr char* put_varint(char* out, uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<char>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<char>(value);
  return out;
}

inline char* put_bytes(char* out, std::string_view bytes) {
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());  // an empty view may be null
  return out + bytes.size();
}

// The key of field `Number` with `WireType`, as its varint bytes.
template <uint32_t Number, uint32_t WireType>
struct FieldKey {
  static_assert(Number >= 1 && Number < (uint32_t{1} << 29), "field numbers are 1 to 2^29 - 1");
  static constexpr uint64_t VALUE = uint64_t{Number} << 3 | WireType;
  static constexpr size_t SIZE = varint_size(VALUE);
  static constexpr std::array<char, SIZE> BYTES = [] {
    std::array<char, SIZE> bytes{};
    put_varint(bytes.data(), VALUE);
    return bytes;
  }();

  static constexpr char* put(char* out) {
    for (size_t i = 0; i < SIZE; ++i) out[i] = BYTES[i];
    return out + SIZE;
  }
};

// The kinds of field, each a type per field number. An unsigned varint; a
// signed 32-bit varint (int32: a negative value takes ten bytes); bytes
// (text or an encoded message given whole); a nested message, given by its
// description.
template <uint32_t Number>
struct VarintField {
  using Key = FieldKey<Number, WIRE_VARINT>;
};
template <uint32_t Number>
struct Int32Field {
  using Key = FieldKey<Number, WIRE_VARINT>;
};
template <uint32_t Number>
struct BytesField {
  using Key = FieldKey<Number, WIRE_LENGTH>;
};
template <uint32_t Number>
struct MessageField {
  using Key = FieldKey<Number, WIRE_LENGTH>;
};

inline constexpr uint64_t int32_varint(int32_t value) {
  return static_cast<uint64_t>(static_cast<int64_t>(value));
}

// A nested message measured once, where it is described: an enclosing
// message that is measured and then written takes its size from here
// instead of measuring the body again at each level.
//
//   const Sized event(event_fields);
//   packet.add(PACKET_TRACK_EVENT, event);
template <typename Body>
struct Sized;

// Adds up the bytes of the fields it is given.
class FieldSize {
 public:
  template <uint32_t N>
  constexpr void add(VarintField<N>, uint64_t value) {
    size_ += FieldKey<N, WIRE_VARINT>::SIZE + varint_size(value);
  }
  template <uint32_t N>
  constexpr void add(Int32Field<N>, int32_t value) {
    add(VarintField<N>{}, int32_varint(value));
  }
  template <uint32_t N>
  constexpr void add(BytesField<N>, std::string_view bytes) {
    size_ += FieldKey<N, WIRE_LENGTH>::SIZE + varint_size(bytes.size()) + bytes.size();
  }
  template <uint32_t N, typename Body>
  constexpr void add(MessageField<N>, const Body& body);
  template <uint32_t N, typename Body>
  constexpr void add(MessageField<N>, const Sized<Body>& message) {
    size_ += FieldKey<N, WIRE_LENGTH>::SIZE + varint_size(message.size) + message.size;
  }
  // Fields already encoded, given whole.
  constexpr void add_encoded(std::string_view fields) { size_ += fields.size(); }

  constexpr size_t size() const { return size_; }

 private:
  size_t size_ = 0;
};

// The bytes of a message's fields, as `body(fields)` gives them.
template <typename Body>
constexpr size_t message_size(const Body& body) {
  FieldSize fields;
  body(fields);
  return fields.size();
}

// The body is kept by value (a description is a small function object), so
// a Sized may be made from a temporary lambda.
template <typename Body>
struct Sized {
  constexpr explicit Sized(const Body& body) : body(body), size(message_size(body)) {}
  Body body;
  size_t size;
};

template <uint32_t N, typename Body>
constexpr void FieldSize::add(MessageField<N>, const Body& body) {
  const size_t length = message_size(body);
  size_ += FieldKey<N, WIRE_LENGTH>::SIZE + varint_size(length) + length;
}

// Writes the fields it is given from `out` on; the caller provides room for
// what FieldSize counts of the same description.
class FieldWriter {
 public:
  constexpr explicit FieldWriter(char* out) : out_(out) {}

  template <uint32_t N>
  constexpr void add(VarintField<N>, uint64_t value) {
    out_ = put_varint(FieldKey<N, WIRE_VARINT>::put(out_), value);
  }
  template <uint32_t N>
  constexpr void add(Int32Field<N>, int32_t value) {
    add(VarintField<N>{}, int32_varint(value));
  }
  template <uint32_t N>
  void add(BytesField<N>, std::string_view bytes) {
    out_ = put_bytes(put_varint(FieldKey<N, WIRE_LENGTH>::put(out_), bytes.size()), bytes);
  }
  template <uint32_t N, typename Body>
  constexpr void add(MessageField<N>, const Body& body) {
    out_ = put_varint(FieldKey<N, WIRE_LENGTH>::put(out_), message_size(body));
    body(*this);
  }
  template <uint32_t N, typename Body>
  constexpr void add(MessageField<N>, const Sized<Body>& message) {
    out_ = put_varint(FieldKey<N, WIRE_LENGTH>::put(out_), message.size);
    message.body(*this);
  }
  void add_encoded(std::string_view fields) { out_ = put_bytes(out_, fields); }

  constexpr char* end() const { return out_; }

 private:
  char* out_;
};

// Writes the message that `body` describes at `out`; returns the end.
template <typename Body>
constexpr char* write_message(char* out, const Body& body) {
  FieldWriter fields(out);
  body(fields);
  return fields.end();
}

// A growable byte buffer that messages are written into.
class ProtoBuffer {
 public:
  ProtoBuffer() = default;
  ProtoBuffer(const ProtoBuffer&) = delete;
  ProtoBuffer& operator=(const ProtoBuffer&) = delete;

  void clear() { size_ = 0; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return std::string_view(data_.get(), size_); }
  // Drops everything after the first `size` bytes.
  void truncate(size_t size) { size_ = size; }
  void swap(ProtoBuffer& other) noexcept {
    data_.swap(other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

  // Appends the fields that `body` describes.
  template <typename Body>
  void add_fields(const Body& body) {
    commit(write_message(claim(message_size(body)), body));
  }

  // Appends one message field: its body is measured once.
  template <uint32_t N, typename Body>
  void add_message(MessageField<N> field, const Body& body) {
    const Sized<Body> message(body);
    add_fields([&](auto& fields) { fields.add(field, message); });
  }

  // Room for `size` bytes that the caller writes itself, from the returned
  // pointer on; `commit` then counts what was written.
  char* claim(size_t size) {
    if (capacity_ - size_ < size) [[unlikely]]
      grow(size_ + size);
    return data_.get() + size_;
  }
  void commit(const char* end) { size_ = static_cast<size_t>(end - data_.get()); }

 private:
  void grow(size_t at_least) {
    size_t capacity = capacity_ == 0 ? INITIAL_CAPACITY : capacity_;
    while (capacity < at_least) capacity *= 2;
    std::unique_ptr<char[]> data(new char[capacity]);
    if (size_ != 0) std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
  }

  static constexpr size_t INITIAL_CAPACITY = 256;
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace kelm_report::internal
