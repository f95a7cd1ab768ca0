// Text building blocks shared by the report writers: escaping for JSON strings
// and XML text, and a chunked sink that formats into a local buffer and hands
// the caller's stream whole chunks.
//
//   kelm_report::TextSink sink(out);
//   fmt::format_to(sink.appender(), "{{\"name\":\"");
//   kelm_report::append_json_escaped(sink.buffer(), name);
//   sink.buffer().push_back('"');
//   sink.flush_if_full();          // after every record
//   kelm_runtime::Result<void> done = sink.finish();
//
// Both escapers take arbitrary bytes. Valid UTF-8 passes through; each byte
// that does not begin a valid UTF-8 sequence (a stray continuation byte, a
// truncated, overlong or surrogate sequence, anything above U+10FFFF) becomes
// one U+FFFD, and decoding resumes at the next byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string_view>

#include "fmt/format.h"
#include "kelm/runtime/error.h"

namespace kelm_report {

// Appends `text` as the inside of a JSON string (without the quotes): `"` and
// `\` get a backslash, control characters below 0x20 become \b, \t, \n, \f, \r
// or \u00XX.
void append_json_escaped(fmt::memory_buffer& out, std::string_view text);

// Appends `text` as XML 1.0 character data, usable in element content and in
// attribute values alike: & < > " ' become entities, and characters XML 1.0
// cannot carry at all (control characters other than tab, line feed and
// carriage return, U+FFFE and U+FFFF) become U+FFFD.
void append_xml_escaped(fmt::memory_buffer& out, std::string_view text);

// The length of the valid UTF-8 sequence at the start of `bytes` and its code
// point, or length 0 when the first byte begins no valid sequence.
struct Utf8Sequence {
  size_t length = 0;
  uint32_t code_point = 0;
};
Utf8Sequence decode_utf8(std::string_view bytes);

// Formats into a local buffer and writes it to the stream in chunks of about
// CHUNK_SIZE bytes, so a writer never pays a stream call per field and never
// holds more than one chunk.
class TextSink {
 public:
  static constexpr size_t CHUNK_SIZE = size_t{1} << 16;

  explicit TextSink(std::ostream& out) : out_(out) {}

  fmt::memory_buffer& buffer() { return buffer_; }
  fmt::appender appender() { return fmt::appender(buffer_); }

  // Writes the buffer out when it holds at least a chunk.
  void flush_if_full() {
    if (buffer_.size() >= CHUNK_SIZE) flush();
  }

  // Writes what is left. Fails with "report output stream failed" when the
  // stream is in a failed state, before or after the write (what reached it
  // may then be incomplete).
  [[nodiscard]] kelm_runtime::Result<void> finish();

 private:
  void flush();

  std::ostream& out_;
  fmt::memory_buffer buffer_;
};

}  // namespace kelm_report
