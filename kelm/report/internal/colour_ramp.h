// Internal to the report component: the colour scales of the pictures. A
// ramp is a few colours ("stops") at equal distances from 0 to 1; a position
// between two stops mixes them linearly, channel by channel.
//
//   constexpr std::array<Rgb, 3> STOPS = {{{0xff, 0xff, 0xff}, {0xff, 0x80, 0x00}, {0x80, 0, 0}}};
//   const Rgb colour = ramp_colour(STOPS, 0.25);      // halfway from white to orange
//   sink.append(hex(colour));                         // "#ffc080"
//   append_ramp_gradient(sink, "scale", STOPS, 2);    // the same ramp for an SVG legend
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fmt/format.h"
#include "kelm/report/internal/text_output.h"

namespace kelm_report::internal {

using Rgb = std::array<uint8_t, 3>;

// "#rrggbb".
inline std::string hex(const Rgb& rgb) {
  return fmt::format("#{:02x}{:02x}{:02x}", rgb[0], rgb[1], rgb[2]);
}

// The colour at `position` of the ramp through `stops` (at least two);
// positions outside [0, 1] take the end colours. Each channel is rounded to
// the nearest integer.
inline Rgb ramp_colour(std::span<const Rgb> stops, double position) {
  const double at = std::clamp(position, 0.0, 1.0) * static_cast<double>(stops.size() - 1);
  const size_t low = std::min(static_cast<size_t>(at), stops.size() - 2);
  const double t = at - static_cast<double>(low);
  Rgb rgb{};
  for (size_t c = 0; c < 3; ++c) {
    rgb[c] =
        static_cast<uint8_t>(std::lround(stops[low][c] + t * (stops[low + 1][c] - stops[low][c])));
  }
  return rgb;
}

// A vertical SVG gradient named `id` through `stops`, the first at the
// bottom, inside its own <defs>; stop offsets carry `decimals` decimals.
inline void append_ramp_gradient(TextSink& out, std::string_view id, std::span<const Rgb> stops,
                                 int decimals) {
  out.format("<defs><linearGradient id=\"{}\" x1=\"0\" y1=\"1\" x2=\"0\" y2=\"0\">", id);
  for (size_t i = 0; i < stops.size(); ++i) {
    out.format("<stop offset=\"{:.{}f}\" stop-color=\"{}\"/>",
               static_cast<double>(i) / static_cast<double>(stops.size() - 1), decimals,
               hex(stops[i]));
  }
  out.append(std::string_view("</linearGradient></defs>\n"));
}

}  // namespace kelm_report::internal
