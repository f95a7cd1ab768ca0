// A strict JSON reader for the harnesses: what a conforming parser accepts
// and nothing more, so a writer's output that passes here opens anywhere.
//
//   const kelm_fuzz::json::Parsed parsed = kelm_fuzz::json::parse(text);
//   FUZZ_CHECK(parsed.error.empty(), parsed.error);
//   const kelm_fuzz::json::Value* events = parsed.value.find("traceEvents");
//
// Rejected: anything but one value between optional whitespace; leading
// zeros, bare dots and signs other than a leading minus in numbers; raw
// control characters, unknown escapes, lone surrogates and invalid UTF-8 in
// strings; an object that repeats a key (readers keep only one of them).
// Strings are kept decoded (escapes resolved, UTF-8), numbers as written so
// that large values compare exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelm_fuzz::json {

// Kind decides which fields mean anything. Null, Bool, Number and String use text, while Array and
// Object use items, and Object also uses keys.
struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  std::string text;          // a string's decoded bytes, a number as written, "true" or "false"
  std::vector<Value> items;  // an array's values, or an object's in document order
  std::vector<std::string> keys;  // an object's keys, one per item

  // The search is linear and returns the first match, which is the only one because the parser
  // rejects repeated keys. It returns null for an absent key and for anything that is not an
  // object. The pointer refers into items, so it is lost if items grows.
  const Value* find(std::string_view key) const {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return &items[i];
    }
    return nullptr;
  }
};

struct Parsed {
  Value value;
  std::string error;  // empty when the text is one valid JSON value
};

namespace detail {

// A recursive descent over text_ with the cursor at_. The first error message is recorded and
// kept.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // If parsing fails, out.value may be partly filled, so callers should check error first.
  Parsed run() {
    Parsed out;
    skip_space();
    if (!value(out.value, 0)) {
      out.error = error_;
      return out;
    }
    skip_space();
    if (at_ < text_.size()) out.error = fail("text after the value");
    return out;
  }

 private:
  // The top value is at depth 0 and each container passes depth + 1. So 65 nested brackets parse,
  // the 66th fails, and recursion stays bounded.
  static constexpr int MAX_DEPTH = 64;

  // Only the first failure is recorded, with the cursor position at that moment. Later calls
  // return that same message.
  std::string fail(std::string_view what) {
    if (error_.empty()) error_ = std::string(what) + " at byte " + std::to_string(at_);
    return error_;
  }
  bool failed(std::string_view what) {
    fail(what);
    return false;
  }

  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  // substr stops at the end of the text, so a cut-off word such as "tru" is a mismatch, not an
  // out-of-range read.
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return failed("unknown literal");
    at_ += word.size();
    return true;
  }

  // Any other leading character goes to number, which reports "unexpected character" for anything
  // that cannot start a number, such as '+' or '.'.
  bool value(Value& out, int depth) {
    if (depth > MAX_DEPTH) return failed("nesting too deep");
    if (at_ == text_.size()) return failed("missing value");
    switch (text_[at_]) {
      case '{':
        out.kind = Value::Kind::Object;
        return object(out, depth);
      case '[':
        out.kind = Value::Kind::Array;
        return array(out, depth);
      case '"':
        out.kind = Value::Kind::String;
        return string(out.text);
      case 't':
        out.kind = Value::Kind::Bool;
        out.text = "true";
        return literal("true");
      case 'f':
        out.kind = Value::Kind::Bool;
        out.text = "false";
        return literal("false");
      case 'n':
        out.kind = Value::Kind::Null;
        return literal("null");
      default:
        out.kind = Value::Kind::Number;
        return number(out.text);
    }
  }

  bool object(Value& out, int depth) {
    ++at_;
    skip_space();
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
      return true;
    }
    while (true) {
      skip_space();
      // Reached after a comma as well, so a trailing comma before '}' fails here.
      if (at_ == text_.size() || text_[at_] != '"') return failed("expected a key");
      std::string key;
      if (!string(key)) return false;
      if (out.find(key) != nullptr) return failed("repeated key \"" + key + "\"");
      skip_space();
      if (at_ == text_.size() || text_[at_] != ':') return failed("expected ':'");
      ++at_;
      skip_space();
      // The key is pushed just before its item is added, so keys[i] stays paired with items[i].
      out.keys.push_back(std::move(key));
      if (!value(out.items.emplace_back(), depth + 1)) return false;
      skip_space();
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < text_.size() && text_[at_] == '}') {
        ++at_;
        return true;
      }
      return failed("expected ',' or '}'");
    }
  }

  bool array(Value& out, int depth) {
    ++at_;
    skip_space();
    if (at_ < text_.size() && text_[at_] == ']') {
      ++at_;
      return true;
    }
    while (true) {
      skip_space();
      // A trailing comma before ']' reaches value, which sends ']' to number and fails.
      if (!value(out.items.emplace_back(), depth + 1)) return false;
      skip_space();
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < text_.size() && text_[at_] == ']') {
        ++at_;
        return true;
      }
      return failed("expected ',' or ']'");
    }
  }

  // Returns true only if at least one digit was consumed.
  bool digits() {
    const size_t first = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > first;
  }

  // The caller ensures at_ is in range. A lone '0' is the whole integer part; any other integer
  // part needs digits, so "-" alone and "-x" fail.
  bool number(std::string& out) {
    const size_t first = at_;
    if (text_[at_] == '-') ++at_;
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else if (!digits()) {
      return failed("unexpected character");
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!digits()) return failed("no digits after '.'");
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digits()) return failed("no digits in the exponent");
    }
    // digits() consumes every digit in the other branches, so a digit here can only follow a lone
    // integer zero, as in "01" or "-012".
    if (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      return failed("leading zero");
    }
    out = text_.substr(first, at_ - first);
    return true;
  }

  // The escape step already rejects lone surrogates, and the largest code point it can build is
  // 0x10FFFF, so four bytes are always enough.
  static void put_utf8(std::string& out, uint32_t code_point) {
    if (code_point < 0x80) {
      out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
      out.push_back(static_cast<char>(0xC0 | code_point >> 6));
      out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | code_point >> 12));
      out.push_back(static_cast<char>(0x80 | (code_point >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | code_point >> 18));
      out.push_back(static_cast<char>(0x80 | (code_point >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code_point >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
  }

  // at_ never passes the end, so the subtraction cannot wrap. Digits build big-endian: "00e9"
  // gives 0xE9.
  bool hex4(uint32_t& out) {
    if (text_.size() - at_ < 4) return failed("short \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return failed("bad hex digit in \\u escape");
      }
      out = out << 4 | digit;
    }
    return true;
  }

  // Called with at_ just past the backslash.
  bool escape(std::string& out) {
    if (at_ == text_.size()) return failed("unterminated escape");
    const char c = text_[at_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.push_back(c);
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u': {
        uint32_t unit;
        if (!hex4(unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return failed("lone low surrogate");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          uint32_t low;
          if (text_.substr(at_, 2) != "\\u") return failed("lone high surrogate");
          at_ += 2;
          if (!hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return failed("lone high surrogate");
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        put_utf8(out, unit);
        return true;
      }
      default:
        return failed("unknown escape");
    }
  }

  // One UTF-8 sequence, strictly: no overlong forms, surrogates or code
  // points above U+10FFFF.
  bool utf8(std::string& out) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text_[i]); };
    const unsigned char lead = byte(at_);
    size_t length;
    // These bounds apply to the second byte only. E0 needs at least A0, which rejects overlong
    // forms. ED allows at most 9F, which excludes surrogates. F0 needs at least 90, and F4 allows
    // at most 8F, which caps code points at U+10FFFF. Leads C0, C1, F5 and above, and continuation
    // bytes are rejected.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return failed("invalid UTF-8 lead byte");
    }
    if (text_.size() - at_ < length) return failed("truncated UTF-8 sequence");
    for (size_t i = 1; i < length; ++i) {
      const unsigned char c = byte(at_ + i);
      if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) {
        return failed("invalid UTF-8 sequence");
      }
    }
    // Valid sequences are copied as they are, so the decoded text keeps the input's own bytes.
    out.append(text_.substr(at_, length));
    at_ += length;
    return true;
  }

  // Called with at_ on the opening quote. Bytes below 0x20 are rejected, other ASCII bytes, DEL
  // included, are copied, and bytes from 0x80 up must form strict UTF-8.
  bool string(std::string& out) {
    ++at_;  // the opening quote
    while (true) {
      if (at_ == text_.size()) return failed("unterminated string");
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return failed("raw control character in a string");
      if (c == '\\') {
        ++at_;
        if (!escape(out)) return false;
      } else if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++at_;
      } else if (!utf8(out)) {
        return false;
      }
    }
  }

  // A view, not a copy: the text must outlive the parser. parse() meets this by running the parser
  // within one expression.
  std::string_view text_;
  size_t at_ = 0;
  std::string error_;
};

}  // namespace detail

inline Parsed parse(std::string_view text) { return detail::Parser(text).run(); }

}  // namespace kelm_fuzz::json
