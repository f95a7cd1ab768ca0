// Internal to the report component: a small protocol-buffer wire encoder for
// writers that build one message at a time and hand it to a stream.
//
//   ProtoBuffer packet;
//   packet.add_uint(8, timestamp);                 // varint field
//   const ProtoBuffer::Nested event = packet.begin(11);
//   packet.add_uint(9, 1);
//   packet.add_bytes(23, "name");                  // length-delimited field
//   packet.end(event);
//   sink.append(packet.view());
//
// Encoding (proto2 wire format): a field is its key (field number << 3 | wire
// type) as a varint, then a varint value (wire type 0) or a varint length and
// that many bytes (wire type 2). Nested messages reserve one length byte, which
// holds lengths below 128; `end` moves a longer body right to make room for
// its longer length, so the output never carries padded lengths.
#pragma once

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
inline size_t varint_size(uint64_t value) {
  if (value < 0x80) [[likely]]
    return 1;
  // Each byte carries 7 bits; (bits * 9 + 64) / 64 is ceil(bits / 7) for 1..64.
  const int bits = 64 - __builtin_clzll(value);
  return static_cast<size_t>((bits * 9 + 64) / 64);
}

// Writes `value` as a varint at `out`; returns the end. The one varint
// writer of the report component.
inline char* put_varint(char* out, uint64_t value) {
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

// The bytes of a whole field whose key is below 128 (field numbers below
// 16): a varint field, and a length-delimited field of `length` bytes.
inline size_t varint_field_size(uint64_t value) { return 1 + varint_size(value); }
inline size_t length_field_size(size_t length) { return 1 + varint_size(length) + length; }

class ProtoBuffer {
 public:
  // Where a nested message's body starts; given back to `end`.
  struct Nested {
    size_t body;
  };

  ProtoBuffer() { grow(256); }
  ProtoBuffer(const ProtoBuffer&) = delete;
  ProtoBuffer& operator=(const ProtoBuffer&) = delete;

  void clear() { size_ = 0; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return std::string_view(data_.get(), size_); }
  // Drops everything after the first `size` bytes.
  void truncate(size_t size) { size_ = size; }

  void add_varint(uint64_t value) {
    reserve(MAX_VARINT_SIZE);
    size_ = static_cast<size_t>(put_varint(data_.get() + size_, value) - data_.get());
  }

  void add_key(uint32_t field, uint32_t wire_type) { add_varint(uint64_t{field} << 3 | wire_type); }

  void add_uint(uint32_t field, uint64_t value) {
    add_key(field, WIRE_VARINT);
    add_varint(value);
  }

  // A signed 32-bit field (int32): negative values take ten bytes.
  void add_int32(uint32_t field, int32_t value) {
    add_uint(field, static_cast<uint64_t>(static_cast<int64_t>(value)));
  }

  void add_bytes(uint32_t field, std::string_view bytes) {
    add_key(field, WIRE_LENGTH);
    add_varint(bytes.size());
    append(bytes);
  }

  // Bytes already encoded (a key, a whole field, a message body).
  void append(std::string_view bytes) {
    reserve(bytes.size());
    if (!bytes.empty()) std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }

  // Room for `size` bytes that the caller writes itself, from the returned
  // pointer on; `commit` then counts what was written.
  char* claim(size_t size) {
    reserve(size);
    return data_.get() + size_;
  }
  void commit(const char* end) { size_ = static_cast<size_t>(end - data_.get()); }

  // Opens a length-delimited field whose body follows; close it with `end`.
  Nested begin(uint32_t field) {
    add_key(field, WIRE_LENGTH);
    reserve(1);
    ++size_;  // the length byte, written by `end`
    return Nested{size_};
  }

  void end(Nested nested) {
    const size_t length = size_ - nested.body;
    if (length < 0x80) [[likely]] {
      data_[nested.body - 1] = static_cast<char>(length);
      return;
    }
    const size_t extra = varint_size(length) - 1;
    reserve(extra);
    char* body = data_.get() + nested.body;
    std::memmove(body + extra, body, length);
    size_ += extra;
    put_varint(body - 1, length);
  }

 private:
  void reserve(size_t more) {
    if (capacity_ - size_ < more) [[unlikely]]
      grow(size_ + more);
  }

  void grow(size_t at_least) {
    size_t capacity = capacity_ == 0 ? 256 : capacity_;
    while (capacity < at_least) capacity *= 2;
    std::unique_ptr<char[]> data(new char[capacity]);
    if (size_ != 0) std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace kelm_report::internal
