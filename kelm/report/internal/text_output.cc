#include "kelm/report/internal/text_output.h"

#include <array>

namespace kelm_report::internal {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The bytes each escaper must look at; all others are copied in runs.
// JSON: controls, the quote, the backslash and everything outside ASCII.
// XML: the same without the backslash, plus the markup characters.
constexpr std::array<bool, 256> special_bytes(std::string_view ascii) {
  std::array<bool, 256> table{};
  for (int byte = 0; byte < 0x20; ++byte) table[byte] = true;
  for (int byte = 0x80; byte < 0x100; ++byte) table[byte] = true;
  for (char byte : ascii) table[static_cast<unsigned char>(byte)] = true;
  return table;
}
constexpr std::array<bool, 256> JSON_SPECIAL = special_bytes("\"\\");
constexpr std::array<bool, 256> XML_SPECIAL = special_bytes("\"&<>'");

// True when one of the eight bytes of `word` needs attention from the JSON
// escaper: below 0x20, a quote, a backslash or outside ASCII. Each test is the
// exact "some byte is below n" bit trick (valid for n <= 0x80), so a word
// without such a byte is copied without looking at its bytes one by one.
bool json_word_special(uint64_t word) {
  constexpr uint64_t ONES = 0x0101010101010101ull;
  constexpr uint64_t HIGHS = 0x8080808080808080ull;
  const auto has_below = [](uint64_t v, uint64_t n) { return (v - ONES * n) & ~v & HIGHS; };
  const uint64_t quote = word ^ (ONES * '"');
  const uint64_t backslash = word ^ (ONES * '\\');
  return (has_below(word, 0x20) | has_below(quote, 1) | has_below(backslash, 1) | (word & HIGHS)) !=
         0;
}

// Walks `text`, copying ordinary runs and handing each special byte (with the
// rest of the text) to `escape`, which appends its replacement and returns
// how many bytes it consumed. `skip` may jump over ordinary bytes in bulk.
template <typename Skip, typename Escape>
void escape_text(TextSink& out, std::string_view text, const std::array<bool, 256>& special,
                 Skip skip, Escape escape) {
  size_t run_start = 0;
  size_t i = 0;
  while (i < text.size()) {
    i = skip(text, i);
    while (i < text.size() && !special[static_cast<unsigned char>(text[i])]) ++i;
    if (i == text.size()) break;
    out.append(text.substr(run_start, i - run_start));
    i += escape(text.substr(i));
    run_start = i;
  }
  out.append(text.substr(run_start));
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

void append_json_escaped(TextSink& out, std::string_view text) {
  const auto skip = [](std::string_view rest, size_t i) {
    while (i + 8 <= rest.size()) {
      uint64_t word;
      std::memcpy(&word, rest.data() + i, 8);
      if (json_word_special(word)) break;
      i += 8;
    }
    return i;
  };
  escape_text(out, text, JSON_SPECIAL, skip, [&out](std::string_view rest) -> size_t {
    const unsigned char c = static_cast<unsigned char>(rest[0]);
    switch (c) {
      case '"':
        out.append("\\\"");
        return 1;
      case '\\':
        out.append("\\\\");
        return 1;
      case '\b':
        out.append("\\b");
        return 1;
      case '\t':
        out.append("\\t");
        return 1;
      case '\n':
        out.append("\\n");
        return 1;
      case '\f':
        out.append("\\f");
        return 1;
      case '\r':
        out.append("\\r");
        return 1;
      default:
        break;
    }
    if (c < 0x20) {
      constexpr std::string_view HEX = "0123456789abcdef";
      out.append("\\u00");
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
      return 1;
    }
    const Utf8Sequence sequence = decode_utf8(rest);
    if (sequence.length == 0) {
      out.append(REPLACEMENT);
      return 1;
    }
    out.append(rest.substr(0, sequence.length));
    return sequence.length;
  });
}

void append_xml_escaped(TextSink& out, std::string_view text) {
  const auto skip = [](std::string_view, size_t i) { return i; };
  escape_text(out, text, XML_SPECIAL, skip, [&out](std::string_view rest) -> size_t {
    const unsigned char c = static_cast<unsigned char>(rest[0]);
    switch (c) {
      case '&':
        out.append("&amp;");
        return 1;
      case '<':
        out.append("&lt;");
        return 1;
      case '>':
        out.append("&gt;");
        return 1;
      case '"':
        out.append("&quot;");
        return 1;
      case '\'':
        out.append("&#39;");
        return 1;
      case '\t':
      case '\n':
      case '\r':
        // Character references survive attribute-value normalisation, which
        // would turn a literal tab or line break into a space.
        out.append(c == '\t' ? "&#9;" : c == '\n' ? "&#10;" : "&#13;");
        return 1;
      default:
        break;
    }
    if (c < 0x20) {  // the remaining controls have no XML 1.0 form at all
      out.append(REPLACEMENT);
      return 1;
    }
    const Utf8Sequence sequence = decode_utf8(rest);
    if (sequence.length == 0 || sequence.code_point == 0xFFFE || sequence.code_point == 0xFFFF) {
      out.append(REPLACEMENT);
      return sequence.length == 0 ? 1 : sequence.length;
    }
    out.append(rest.substr(0, sequence.length));
    return sequence.length;
  });
}

std::string_view valid_utf8(std::string_view text, std::string& scratch) {
  // Whole words of ASCII first: most texts are nothing else.
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  if (i == text.size()) return text;

  scratch.assign(text.substr(0, i));
  while (i < text.size()) {
    const Utf8Sequence sequence = decode_utf8(text.substr(i));
    if (sequence.length == 0) {
      scratch.append(REPLACEMENT);
      ++i;
    } else {
      scratch.append(text.substr(i, sequence.length));
      i += sequence.length;
    }
  }
  if (scratch == text) return text;
  return scratch;
}

void TextSink::flush() {
  if (size_ != 0 && out_) out_.write(data_.get(), static_cast<std::streamsize>(size_));
  size_ = 0;
}

void TextSink::append_long(std::string_view text) {
  const size_t fits = CHUNK_SIZE - size_;
  std::memcpy(data_.get() + size_, text.data(), fits);
  size_ = CHUNK_SIZE;
  flush();
  text.remove_prefix(fits);
  // Whole chunks go straight to the stream; the rest starts the next chunk.
  const size_t direct = text.size() - text.size() % CHUNK_SIZE;
  if (direct != 0 && out_) out_.write(text.data(), static_cast<std::streamsize>(direct));
  text.remove_prefix(direct);
  std::memcpy(data_.get(), text.data(), text.size());
  size_ = text.size();
}

kelm_runtime::Result<void> TextSink::finish() {
  flush();
  out_.flush();
  if (!out_) return kelm_runtime::fail("report output stream failed");
  return {};
}

}  // namespace kelm_report::internal
