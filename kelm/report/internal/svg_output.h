// Internal to the report component: building blocks of the SVG pictures.
//
//   open_svg(sink, 1280, 900, "text{fill:#222222}\n");
//   text_at(sink, 20, 30, "start", "a title", " font-weight=\"bold\"");
//   sink.append("</svg>\n");
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include "fmt/format.h"
#include "kelm/report/internal/text_output.h"

namespace kelm_report::internal {

inline constexpr std::string_view SVG_FONTS = "DejaVu Sans, Helvetica, Arial, sans-serif";

inline void append_text(TextSink& out, std::string_view text) { append_xml_escaped(out, text); }

inline void open_svg(TextSink& sink, int width, int height, std::string_view style) {
  sink.format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" "
      "height=\"{1}\" viewBox=\"0 0 {0} {1}\" font-family=\"{2}\" font-size=\"11\">\n"
      "<style type=\"text/css\"><![CDATA[\n{3}]]></style>\n"
      "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{1}\" fill=\"#ffffff\"/>\n",
      width, height, SVG_FONTS, style);
}

// A text element; `anchor` is "start", "middle" or "end".
inline void text_at(TextSink& out, double x, double y, std::string_view anchor,
                    std::string_view text, std::string_view extra = {}) {
  out.format("<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"{}\"{}>", x, y, anchor, extra);
  append_text(out, text);
  out.append(std::string_view("</text>\n"));
}

// A step of 1, 2 or 5 times a power of ten giving at most about `ticks` ticks.
inline uint64_t nice_step(uint64_t span, uint64_t ticks) {
  const uint64_t target = std::max<uint64_t>(1, span / ticks);
  for (uint64_t base = 1;; base *= 10) {
    for (uint64_t factor : {1, 2, 5}) {
      if (base * factor >= target) return base * factor;
    }
    if (base > std::numeric_limits<uint64_t>::max() / 100) return base * 10;
  }
}

// Appends `bytes` in base64 (the standard alphabet, padded with "="), as a
// data URI carries them.
inline void append_base64(TextSink& out, std::string_view bytes) {
  static constexpr char DIGITS[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
  constexpr size_t GROUPS = 1024;  // of three bytes, per claim
  for (size_t at = 0; at < bytes.size();) {
    char* const begin = out.claim(4 * GROUPS);
    char* text = begin;
    for (size_t group = 0; group < GROUPS && at < bytes.size(); ++group, at += 3) {
      const size_t left = bytes.size() - at;
      const uint32_t bits =
          byte(at) << 16 | (left > 1 ? byte(at + 1) << 8 : 0) | (left > 2 ? byte(at + 2) : 0);
      *text++ = DIGITS[bits >> 18];
      *text++ = DIGITS[bits >> 12 & 63];
      *text++ = left > 1 ? DIGITS[bits >> 6 & 63] : '=';
      *text++ = left > 2 ? DIGITS[bits & 63] : '=';
    }
    out.commit(text);
  }
}

}  // namespace kelm_report::internal
