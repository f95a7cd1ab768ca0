// Internal to the report component: what both trace writers show on the
// critical-path track (TraceOptions::critical_path), so that their slices
// stay the same.
//
// One slice per piece of the path, in time order: named and categorised
// like its sample, or "between samples" (name and category) for a gap or
// the lead-in, with the arguments "tile", "phase" and "epoch" in that order.
#pragma once

#include <array>
#include <string_view>

#include "kelm/report/internal/trace_time.h"
#include "kelm/report/run_summary.h"

namespace kelm_report::internal {

inline constexpr std::string_view CRITICAL_PATH_TRACK = "critical path";
inline constexpr std::string_view BETWEEN_SAMPLES = "between samples";
inline constexpr std::array<std::string_view, 3> CRITICAL_PATH_ARGUMENTS = {"tile", "phase",
                                                                            "epoch"};

inline std::string_view piece_name(const CriticalPathPiece& piece) {
  return piece.kind ? std::string_view(piece.name) : BETWEEN_SAMPLES;
}

inline std::string_view piece_category(const CriticalPathPiece& piece) {
  return piece.kind ? category_name(*piece.kind) : BETWEEN_SAMPLES;
}

}  // namespace kelm_report::internal
