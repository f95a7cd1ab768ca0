#include "kelm/report/text_output.h"

#include <array>

namespace kelm_report {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Bytes that every escaper must look at: controls, the quote, the backslash,
// the markup characters and everything outside ASCII. All others are copied
// in runs.
constexpr std::array<bool, 256> special_bytes() {
  std::array<bool, 256> table{};
  for (int byte = 0; byte < 0x20; ++byte) table[byte] = true;
  for (int byte = 0x80; byte < 0x100; ++byte) table[byte] = true;
  for (unsigned char byte : {'"', '\\', '&', '<', '>', '\''}) table[byte] = true;
  return table;
}
constexpr std::array<bool, 256> SPECIAL = special_bytes();

void append(fmt::memory_buffer& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

// Walks `text`, copying ordinary runs and handing each special byte (with the
// rest of the text) to `escape`, which appends its replacement and returns
// how many bytes it consumed.
template <typename Escape>
void escape_text(fmt::memory_buffer& out, std::string_view text, Escape escape) {
  size_t run_start = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (!SPECIAL[static_cast<unsigned char>(text[i])]) {
      ++i;
      continue;
    }
    append(out, text.substr(run_start, i - run_start));
    i += escape(text.substr(i));
    run_start = i;
  }
  append(out, text.substr(run_start));
}

}  // namespace

Utf8Sequence decode_utf8(std::string_view bytes) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.empty()) return {};
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, lead};

  size_t length = 0;
  uint32_t code_point = 0;
  // The second byte's range excludes overlong forms (after 0xE0, 0xF0),
  // surrogates (after 0xED) and code points above U+10FFFF (after 0xF4).
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0Fu;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07u;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return {};  // a continuation byte, or a lead byte no valid sequence uses
  }
  if (bytes.size() < length) return {};
  for (size_t i = 1; i < length; ++i) {
    const unsigned char low = i == 1 ? second_low : 0x80;
    const unsigned char high = i == 1 ? second_high : 0xBF;
    if (byte(i) < low || byte(i) > high) return {};
    code_point = code_point << 6 | (byte(i) & 0x3Fu);
  }
  return {length, code_point};
}

void append_json_escaped(fmt::memory_buffer& out, std::string_view text) {
  escape_text(out, text, [&out](std::string_view rest) -> size_t {
    const unsigned char c = static_cast<unsigned char>(rest[0]);
    switch (c) {
      case '"':
        append(out, "\\\"");
        return 1;
      case '\\':
        append(out, "\\\\");
        return 1;
      case '\b':
        append(out, "\\b");
        return 1;
      case '\t':
        append(out, "\\t");
        return 1;
      case '\n':
        append(out, "\\n");
        return 1;
      case '\f':
        append(out, "\\f");
        return 1;
      case '\r':
        append(out, "\\r");
        return 1;
      default:
        break;
    }
    if (c < 0x20) {
      fmt::format_to(fmt::appender(out), "\\u{:04x}", c);
      return 1;
    }
    if (c < 0x80) {  // markup characters need nothing in JSON
      out.push_back(static_cast<char>(c));
      return 1;
    }
    const Utf8Sequence sequence = decode_utf8(rest);
    if (sequence.length == 0) {
      append(out, REPLACEMENT);
      return 1;
    }
    append(out, rest.substr(0, sequence.length));
    return sequence.length;
  });
}

void append_xml_escaped(fmt::memory_buffer& out, std::string_view text) {
  escape_text(out, text, [&out](std::string_view rest) -> size_t {
    const unsigned char c = static_cast<unsigned char>(rest[0]);
    switch (c) {
      case '&':
        append(out, "&amp;");
        return 1;
      case '<':
        append(out, "&lt;");
        return 1;
      case '>':
        append(out, "&gt;");
        return 1;
      case '"':
        append(out, "&quot;");
        return 1;
      case '\'':
        append(out, "&#39;");
        return 1;
      case '\t':
      case '\n':
      case '\r':
        // Character references survive attribute-value normalisation, which
        // would turn a literal tab or line break into a space.
        fmt::format_to(fmt::appender(out), "&#{};", c);
        return 1;
      default:
        break;
    }
    if (c < 0x20) {  // the remaining controls have no XML 1.0 form at all
      append(out, REPLACEMENT);
      return 1;
    }
    if (c < 0x80) {  // the backslash needs nothing in XML
      out.push_back(static_cast<char>(c));
      return 1;
    }
    const Utf8Sequence sequence = decode_utf8(rest);
    if (sequence.length == 0 || sequence.code_point == 0xFFFE || sequence.code_point == 0xFFFF) {
      append(out, REPLACEMENT);
      return sequence.length == 0 ? 1 : sequence.length;
    }
    append(out, rest.substr(0, sequence.length));
    return sequence.length;
  });
}

void TextSink::flush() {
  if (buffer_.size() != 0 && out_) {
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
  }
  buffer_.clear();
}

kelm_runtime::Result<void> TextSink::finish() {
  flush();
  out_.flush();
  if (!out_) return kelm_runtime::fail("report output stream failed");
  return {};
}

}  // namespace kelm_report
