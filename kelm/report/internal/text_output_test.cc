/*
 * Tests the text building blocks: decode_utf8 against a table of accepted and rejected sequences,
 * both escapers against fixed outputs and against real JSON and XML parsers on random bytes, and
 * TextSink on pieces longer than a chunk, on empty views and on a failed stream. Every escaper
 * test goes through `escaped`, which runs one escaper into a fresh TextSink over a string stream.
 */
#include "kelm/report/internal/text_output.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include "kelm/report/testing/test_xml.h"
#include "nlohmann/json.hpp"

namespace kelm_report::internal {
namespace {

using namespace std::string_literals;

constexpr std::string_view FFFD = "\xEF\xBF\xBD";

// A new sink per call keeps cases apart, and finish must come before out.str(), because text stays
// in the sink's chunk until then; a failed finish is reported but the text is still returned.
template <typename Escape>
std::string escaped(std::string_view text, Escape escape) {
  std::ostringstream out;
  TextSink sink(out);
  escape(sink, text);
  EXPECT_TRUE(sink.finish().has_value());
  return out.str();
}
std::string json_escaped(std::string_view text) { return escaped(text, append_json_escaped); }
std::string xml_escaped(std::string_view text) { return escaped(text, append_xml_escaped); }

TEST(Utf8Test, AcceptsExactlyTheValidSequences) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t length;
    uint32_t code_point;
  };
  const Case cases[] = {
      {"ascii", "A", 1, 0x41},
      {"two bytes", "\xC3\xA9", 2, 0xE9},
      {"three bytes", "\xE2\x82\xAC", 3, 0x20AC},
      {"four bytes", "\xF0\x9F\x98\x80", 4, 0x1F600},
      {"largest code point", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"U+FFFF is valid UTF-8", "\xEF\xBF\xBF", 3, 0xFFFF},
      {"stray continuation byte", "\x80", 0, 0},
      {"overlong two-byte form", "\xC0\xAF", 0, 0},
      {"overlong three-byte form", "\xE0\x80\xAF", 0, 0},
      {"overlong four-byte form", "\xF0\x80\x80\xAF", 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"lead byte no sequence uses", "\xF8\x88\x80\x80\x80", 0, 0},
      {"truncated at the end", "\xE2\x82", 0, 0},
      {"continuation missing", "\xE2\x41\x41", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Utf8Sequence sequence = decode_utf8(c.bytes);
    EXPECT_EQ(sequence.length, c.length);
    // A rejected sequence comes back with length 0, and its code point means nothing, so only
    // accepted cases compare it.
    if (c.length != 0) {
      EXPECT_EQ(sequence.code_point, c.code_point);
    }
  }
}

TEST(EscapeTest, EscapesJsonAndXmlText) {
  struct Case {
    const char* name;
    std::string text;
    std::string json;
    std::string xml;
  };
  // Worked cases: in "a\xFF\xC0\xAFz", 0xFF and 0xC0 are lead bytes no sequence uses, and 0xAF is
  // then a stray continuation byte, so there are three replacements; in "ab\xE2\x82", 0xE2 needs
  // three bytes but two remain, and 0x82 is then stray, so there are two.
  const Case cases[] = {
      {"plain text passes", "layer 3 GeLU", "layer 3 GeLU", "layer 3 GeLU"},
      {"quotes and backslash", R"(a "b" \c)", R"(a \"b\" \\c)", "a &quot;b&quot; \\c"},
      {"markup", "<a & 'b'>", "<a & 'b'>", "&lt;a &amp; &#39;b&#39;&gt;"},
      {"line breaks and tab", "a\tb\nc\rd", R"(a\tb\nc\rd)", "a&#9;b&#10;c&#13;d"},
      {"other controls", "\x01\b\f\x1F"s, R"(\u0001\b\f\u001f)",
       std::string(FFFD) + std::string(FFFD) + std::string(FFFD) + std::string(FFFD)},
      {"nul byte", "a\0b"s, R"(a\u0000b)", "a" + std::string(FFFD) + "b"},
      {"valid UTF-8 passes", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC",
       "caf\xC3\xA9 \xE2\x82\xAC"},
      {"each invalid byte becomes one U+FFFD", "a\xFF\xC0\xAFz",
       "a" + std::string(FFFD) + std::string(FFFD) + std::string(FFFD) + "z",
       "a" + std::string(FFFD) + std::string(FFFD) + std::string(FFFD) + "z"},
      {"truncated sequence at the end", "ab\xE2\x82", "ab" + std::string(FFFD) + std::string(FFFD),
       "ab" + std::string(FFFD) + std::string(FFFD)},
      {"XML cannot carry U+FFFE", "\xEF\xBF\xBE", "\xEF\xBF\xBE", std::string(FFFD)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_escaped(c.text), c.json);
    EXPECT_EQ(xml_escaped(c.text), c.xml);
  }
}

// What XML 1.0 can carry of a valid UTF-8 text: controls other than tab,
// line feed and carriage return, U+FFFE and U+FFFF become U+FFFD.
std::string without_xml_forbidden(std::string_view text) {
  // Works on bytes and expects valid UTF-8, which the JSON parser's string is, since invalid bytes
  // were already turned into U+FFFD.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      out += FFFD;
    } else if (text.substr(i, 3) == "\xEF\xBF\xBE" || text.substr(i, 3) == "\xEF\xBF\xBF") {
      out += FFFD;
      // Skips the other two bytes of the three-byte U+FFFE or U+FFFF sequence just replaced.
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Random bytes, heavy in the characters that need care: whatever comes in,
// the JSON parser and the XML parser read exactly one string back, and valid
// UTF-8 without controls comes back unchanged.
TEST(EscapeTest, ParsersReadEveryEscapedTextBack) {
  // A fixed seed makes every run draw the same 2000 texts, so a failure reproduces.
  std::mt19937 random(10);
  // Besides markup and controls, these bytes begin, continue or complete multibyte sequences, so
  // random neighbours form valid, truncated, surrogate and U+FFFE sequences.
  const std::string interesting = "\"\\<>&'\t\n\r\x01\x7F\x80\xBF\xC3\xA9\xED\xA0\xEF\xBF\xBE\xF4";
  std::uniform_int_distribution<int> length(0, 40);
  std::uniform_int_distribution<int> any_byte(0, 255);
  std::bernoulli_distribution pick_interesting(0.5);
  std::uniform_int_distribution<size_t> interesting_index(0, interesting.size() - 1);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (int i = length(random); i > 0; --i) {
      text.push_back(pick_interesting(random) ? interesting[interesting_index(random)]
                                              : static_cast<char>(any_byte(random)));
    }
    // Shows the escaped text of the failing round in any failure below.
    SCOPED_TRACE(json_escaped(text));
    const auto json = nlohmann::json::parse("\"" + json_escaped(text) + "\"");
    ASSERT_TRUE(json.is_string());
    // The same escaped text serves as an attribute value and as element content, so the next check
    // holds only if tab, line feed and carriage return survive attribute normalisation as
    // character references.
    const test_xml::ParsedXml xml("<t a=\"" + xml_escaped(text) + "\">" + xml_escaped(text) +
                                  "</t>");
    ASSERT_TRUE(xml.ok()) << xml.error();
    EXPECT_EQ(xml.values("/t"), std::vector<std::string>{xml.values("/t/@a")});
    // Ties the two escapers to one repair rule: the JSON result with XML's forbidden characters
    // replaced must equal what the XML parser read.
    EXPECT_EQ(xml.values("/t").at(0), without_xml_forbidden(json.get<std::string>()));
  }
  // Holds no control other than tab and line feed and no invalid byte, so both parsers must give
  // it back unchanged.
  const std::string clean = "tensor \"x\" <7> & caf\xC3\xA9\n\tend";
  EXPECT_EQ(nlohmann::json::parse("\"" + json_escaped(clean) + "\"").get<std::string>(), clean);
  EXPECT_EQ(test_xml::ParsedXml("<t>" + xml_escaped(clean) + "</t>").values("/t").at(0), clean);
}

// Pieces of every size, some longer than a chunk, arrive whole and in order.
TEST(TextSinkTest, WritesEverythingInOrderAndReportsAFailedStream) {
  std::ostringstream out;
  std::string expected;
  {
    TextSink sink(out);
    std::mt19937 random(3);
    // Lengths up to three chunks make the long-append path write whole chunks straight to the
    // stream; only every fourth piece uses the full range, the others stay below 100 bytes.
    std::uniform_int_distribution<size_t> length(0, 3 * TextSink::CHUNK_SIZE);
    for (int i = 0; i < 40; ++i) {
      const std::string piece(i % 4 == 0 ? length(random) : length(random) % 100,
                              static_cast<char>('a' + i % 26));
      sink.append(piece);
      sink.push_back('|');
      sink.append_decimal(static_cast<uint64_t>(i) * 1'000'000'007);
      sink.format("<{:x}>", i);
      expected += piece + "|" + std::to_string(static_cast<uint64_t>(i) * 1'000'000'007) +
                  fmt::format("<{:x}>", i);
    }
    ASSERT_TRUE(sink.finish().has_value());
  }
  // Comparing with == keeps a failure from printing both strings, which can span several chunks.
  EXPECT_TRUE(out.str() == expected);

  // Views without a pointer (an empty text of a compact profile) are empty
  // text, never a null source for a copy (the sanitizer builds catch that).
  std::ostringstream empty;
  {
    TextSink sink(empty);
    sink.append(std::string_view());
    append_json_escaped(sink, std::string_view());
    append_xml_escaped(sink, std::string_view());
    ASSERT_TRUE(sink.finish().has_value());
  }
  EXPECT_EQ(empty.str(), "");

  std::ostringstream broken;
  // With badbit set, the sink's write of "x" is skipped and finish must report the failed stream.
  broken.setstate(std::ios::badbit);
  TextSink failing(broken);
  failing.append("x");
  const kelm_runtime::Result<void> result = failing.finish();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "report output stream failed");
}

}  // namespace
}  // namespace kelm_report::internal
