// Text building blocks shared by the report writers: a chunked sink that
// gathers text in a local buffer and hands the caller's stream whole chunks,
// and escaping for JSON strings and XML text.
//
//   kelm_report::internal::TextSink sink(out);
//   sink.append("{\"name\":\"");
//   kelm_report::internal::append_json_escaped(sink, name);
//   sink.append("\",\"count\":");
//   sink.append_decimal(count);
//   sink.format(",\"address\":\"0x{:x}\"}}", address);
//   kelm_runtime::Result<void> done = sink.finish();
//
// Both escapers take arbitrary bytes. Valid UTF-8 passes through; each byte
// that does not begin a valid UTF-8 sequence (a stray continuation byte, a
// truncated, overlong or surrogate sequence, anything above U+10FFFF) becomes
// one U+FFFD, and decoding resumes at the next byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "fmt/format.h"
#include "kelm/runtime/error.h"

namespace kelm_report::internal {

// Gathers text and writes it to the stream in chunks of CHUNK_SIZE bytes, so
// a writer pays no stream call per field and never holds more than a chunk.
// The appending members are inline: the writers call them per field.
class TextSink {
 public:
  static constexpr size_t CHUNK_SIZE = size_t{1} << 16;

  explicit TextSink(std::ostream& out) : out_(out), data_(new char[CHUNK_SIZE]) {}
  TextSink(const TextSink&) = delete;
  TextSink& operator=(const TextSink&) = delete;

  void append(std::string_view text) {
    if (text.size() > CHUNK_SIZE - size_) [[unlikely]] {
      append_long(text);
      return;
    }
    // An empty view may hold no pointer at all (std::string_view{}, an empty
    // text of a compact profile), and memcpy must not be given one.
    if (!text.empty()) std::memcpy(data_.get() + size_, text.data(), text.size());
    size_ += text.size();
  }

  void push_back(char c) {
    if (size_ == CHUNK_SIZE) [[unlikely]]
      flush();
    data_[size_++] = c;
  }

  // Room for at most `size` bytes (no more than CHUNK_SIZE) that the caller
  // writes itself from the returned pointer on, then hands back to `commit`
  // with the end of what it wrote. Nothing else may be appended in between.
  char* claim(size_t size) {
    if (size > CHUNK_SIZE - size_) [[unlikely]]
      flush();
    return data_.get() + size_;
  }
  void commit(const char* end) { size_ = static_cast<size_t>(end - data_.get()); }

  void append_decimal(uint64_t value) {
    const fmt::format_int digits(value);
    append(std::string_view(digits.data(), digits.size()));
  }

  // Formats with {fmt} (through a reused scratch buffer), for text that is
  // not on a per-sample path.
  template <typename... Args>
  void format(fmt::format_string<Args...> format, Args&&... args) {
    scratch_.clear();
    fmt::format_to(fmt::appender(scratch_), format, std::forward<Args>(args)...);
    append(std::string_view(scratch_.data(), scratch_.size()));
  }

  // Writes what is left. Fails with "report output stream failed" when the
  // stream is in a failed state, before or after the write (what reached it
  // may then be incomplete).
  [[nodiscard]] kelm_runtime::Result<void> finish();

 private:
  void append_long(std::string_view text);
  void flush();

  std::ostream& out_;
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  fmt::memory_buffer scratch_;
};

// Appends `text` as the inside of a JSON string (without the quotes): `"` and
// `\` get a backslash, control characters below 0x20 become \b, \t, \n, \f, \r
// or \u00XX.
void append_json_escaped(TextSink& out, std::string_view text);

// Appends `text` as a whole JSON string: escaped as above, within quotes.
inline void append_json_string(TextSink& out, std::string_view text) {
  out.push_back('"');
  append_json_escaped(out, text);
  out.push_back('"');
}

// Appends `text` as XML 1.0 character data, usable in element content and in
// attribute values alike: & < > " ' become entities, tab, line feed and
// carriage return become character references (so attribute values keep
// them), and what XML 1.0 cannot carry at all (the other control characters,
// U+FFFE and U+FFFF) becomes U+FFFD.
void append_xml_escaped(TextSink& out, std::string_view text);

// Nanoseconds as microseconds with exactly three decimals: 1234567 is
// "1234.567", 5 is "0.005".
inline std::string microseconds(uint64_t nanoseconds) {
  return fmt::format("{}.{:03}", nanoseconds / 1000, nanoseconds % 1000);
}

// The length of the valid UTF-8 sequence at the start of `bytes` and its code
// point, or length 0 when the first byte begins no valid sequence.
struct Utf8Sequence {
  size_t length = 0;
  uint32_t code_point = 0;
};
Utf8Sequence decode_utf8(std::string_view bytes);

// `text` with U+FFFD in place of each byte that begins no valid UTF-8
// sequence, the escapers' rule: `text` itself when it is valid, else the
// repaired copy written into `scratch`.
std::string_view valid_utf8(std::string_view text, std::string& scratch);

}  // namespace kelm_report::internal
