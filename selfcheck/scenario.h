// A named self-check scenario: one edge case of the library, checked with
// GoogleTest assertions. Each area of the library lists its scenarios in a
// function of its own; the entry point registers them all, in a fixed order.
#pragma once

#include <span>

namespace kelm_selfcheck {

struct Scenario {
  const char* name;  // says what the scenario checks, e.g. "TopologyMapsCornerTiles"
  void (*run)();
};

std::span<const Scenario> model_scenarios();            // records and topology
std::span<const Scenario> placement_scenarios();        // tile memory placement
std::span<const Scenario> static_template_scenarios();  // static templates
std::span<const Scenario> profiling_scenarios();        // execution profiling
std::span<const Scenario> host_data_scenarios();        // host data path

}  // namespace kelm_selfcheck
