// Internal to the report component: the one view every report writer reads a
// decoded cycle profile through, whatever record holds it.
//
//   const internal::ProfileReportSource source = internal::source_of(report);
//   for (size_t tile = 0; tile < source.tile_count(); ++tile) {
//     for (size_t sample = 0; sample < source.sample_count(tile); ++sample) {
//       const auto step = source.step(tile, sample);
//       step.for_each_metadata([](std::string_view name, std::string_view value) { ... });
//     }
//   }
//
// Writers are function templates over a `Source`; each public entry point is
// an overload on a report type that hands `source_of(report)` to the
// template. A source provides:
//
//   uint64_t clock_hz() const;
//   size_t tile_count() const;                    // tiles in report order
//   uint32_t physical_tile(size_t tile) const;
//   size_t sample_count(size_t tile) const;
//   uint32_t start_cycle(size_t tile, size_t sample) const;  // as the device wrote it
//   uint32_t end_cycle(size_t tile, size_t sample) const;
//   Step step(size_t tile, size_t sample) const;  // a light view, cheap to copy
//
// and its Step:
//
//   kelm_package::ProfileStepKind kind() const;
//   uint32_t phase() const; uint32_t epoch() const; uint32_t local_index() const;
//   std::string_view operation() const; std::string_view kernel() const;
//   size_t metadata_size() const;
//   template <class F> void for_each_metadata(F&& f) const;
//     // f(std::string_view name, std::string_view value) per entry, in order;
//     // the views are valid only during the call
//
// A source borrows its report, which must outlive it. Indices must be in
// range (tile < tile_count(), sample < sample_count(tile)).
//
// The Perfetto writer (perfetto_writer.h) reads every report through one
// more view, `CompactProfileSource`: a compact device profile's steps beside
// per-tile counters, read by the profile's own ids. It offers, besides the
// above:
//
//   size_t text_count() const;                    // text ids are below it
//   std::string_view text(uint32_t id) const;     // valid while the profile is
//   kelm_runtime::ProfileText value_text(uint32_t code) const;
//   uint64_t wide_value_count() const;           // wide payloads are below it
//   const kelm_runtime::DeviceProfile& profile() const;
//   const kelm_runtime::ProfileStepView& Step::view() const;
//     // the step in the profile, whose entries the writer compares in place
//   uint32_t Step::operation_id() const; uint32_t Step::kernel_id() const;
//   template <class F> void Step::for_each_metadata_code(F&& f) const;
//     // f(uint32_t name_id, uint32_t value_code) per entry, in order; one
//     // text id per distinct text, value codes as kelm_runtime::ProfileValueForm
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/package/profile.h"
#include "kelm/runtime/profiling/device_profile_report.h"

namespace kelm_report::internal {

// The source of a `kelm_package::ProfileReport`: samples hold their steps.
class ProfileReportSource {
 public:
  class Step {
   public:
    explicit Step(const kelm_package::ProfileStep& step) : step_(&step) {}

    kelm_package::ProfileStepKind kind() const { return step_->kind; }
    uint32_t phase() const { return step_->phase; }
    uint32_t epoch() const { return step_->epoch; }
    uint32_t local_index() const { return step_->local_index; }
    std::string_view operation() const { return step_->operation; }
    std::string_view kernel() const { return step_->kernel; }
    size_t metadata_size() const { return step_->metadata.size(); }

    template <class F>
    void for_each_metadata(F&& f) const {
      for (const kelm_package::ProfileMetadata& entry : step_->metadata) {
        f(std::string_view(entry.name), std::string_view(entry.value));
      }
    }

   private:
    const kelm_package::ProfileStep* step_;
  };

  explicit ProfileReportSource(const kelm_package::ProfileReport& report) : report_(&report) {}

  uint64_t clock_hz() const { return report_->clock_hz; }
  size_t tile_count() const { return report_->tiles.size(); }
  uint32_t physical_tile(size_t tile) const { return report_->tiles[tile].physical_tile; }
  size_t sample_count(size_t tile) const { return report_->tiles[tile].samples.size(); }
  uint32_t start_cycle(size_t tile, size_t sample) const {
    return report_->tiles[tile].samples[sample].start_cycle;
  }
  uint32_t end_cycle(size_t tile, size_t sample) const {
    return report_->tiles[tile].samples[sample].end_cycle;
  }
  Step step(size_t tile, size_t sample) const {
    return Step(report_->tiles[tile].samples[sample].step);
  }

 private:
  const kelm_package::ProfileReport* report_;
};

inline ProfileReportSource source_of(const kelm_package::ProfileReport& report) {
  return ProfileReportSource(report);
}

// A step of a compact device profile, as both compact sources give it: its
// texts, and the ids and codes that the Perfetto writer reads instead.
class CompactStep {
 public:
  explicit CompactStep(kelm_runtime::ProfileStepView step) : step_(step) {}

  kelm_package::ProfileStepKind kind() const { return step_.kind(); }
  uint32_t phase() const { return step_.phase(); }
  uint32_t epoch() const { return step_.epoch(); }
  uint32_t local_index() const { return step_.local_index(); }
  std::string_view operation() const { return step_.operation(); }
  std::string_view kernel() const { return step_.kernel(); }
  uint32_t operation_id() const { return step_.operation_id(); }
  uint32_t kernel_id() const { return step_.kernel_id(); }
  size_t metadata_size() const { return step_.metadata().size(); }

  template <class F>
  void for_each_metadata(F&& f) const {
    for (const kelm_runtime::ProfileEntryView entry : step_.metadata()) {
      f(entry.name, entry.value.view());
    }
  }
  template <class F>
  void for_each_metadata_code(F&& f) const {
    step_.for_each_metadata_code(f);
  }
  const kelm_runtime::ProfileStepView& view() const { return step_; }

 private:
  kelm_runtime::ProfileStepView step_;
};

// The source of a `kelm_runtime::DeviceProfileReport`: counters beside the
// steps of a compact device profile.
class DeviceProfileReportSource {
 public:
  using Step = CompactStep;

  explicit DeviceProfileReportSource(const kelm_runtime::DeviceProfileReport& report)
      : report_(&report) {}

  uint64_t clock_hz() const { return report_->clock_hz(); }
  size_t tile_count() const { return report_->tile_count(); }
  uint32_t physical_tile(size_t tile) const { return report_->physical_tile(tile); }
  size_t sample_count(size_t tile) const { return report_->steps(tile).size(); }
  uint32_t start_cycle(size_t tile, size_t sample) const {
    return report_->start_cycles(tile)[sample];
  }
  uint32_t end_cycle(size_t tile, size_t sample) const { return report_->end_cycles(tile)[sample]; }
  Step step(size_t tile, size_t sample) const { return Step(report_->steps(tile)[sample]); }

 private:
  const kelm_runtime::DeviceProfileReport* report_;
};

inline DeviceProfileReportSource source_of(const kelm_runtime::DeviceProfileReport& report) {
  return DeviceProfileReportSource(report);
}

// A compact device profile's steps beside per-tile counters: the view the
// Perfetto writer reads every report through (by ids, see above). A record
// report is first taken into a profile (kelm_runtime::device_profile_of_samples).
class CompactProfileSource {
 public:
  struct Tile {
    size_t profile_tile;
    uint32_t physical_tile;
    const uint32_t* starts;  // one counter per step of the profile tile
    const uint32_t* ends;
  };

  using Step = CompactStep;

  CompactProfileSource(const kelm_runtime::DeviceProfile& profile, uint64_t clock_hz,
                       std::vector<Tile> tiles)
      : profile_(&profile), clock_hz_(clock_hz), tiles_(std::move(tiles)) {
    for (const Tile& tile : tiles_) steps_.push_back(profile.steps(tile.profile_tile));
  }

  uint64_t clock_hz() const { return clock_hz_; }
  size_t tile_count() const { return tiles_.size(); }
  uint32_t physical_tile(size_t tile) const { return tiles_[tile].physical_tile; }
  size_t sample_count(size_t tile) const { return steps_[tile].size(); }
  uint32_t start_cycle(size_t tile, size_t sample) const { return tiles_[tile].starts[sample]; }
  uint32_t end_cycle(size_t tile, size_t sample) const { return tiles_[tile].ends[sample]; }
  Step step(size_t tile, size_t sample) const { return Step(steps_[tile][sample]); }

  size_t text_count() const { return profile_->text_count(); }
  std::string_view text(uint32_t id) const { return profile_->text(id); }
  kelm_runtime::ProfileText value_text(uint32_t code) const { return profile_->value_text(code); }
  uint64_t wide_value_count() const { return profile_->wide_value_count(); }
  const kelm_runtime::DeviceProfile& profile() const { return *profile_; }

 private:
  const kelm_runtime::DeviceProfile* profile_;
  uint64_t clock_hz_;
  std::vector<Tile> tiles_;
  std::vector<kelm_runtime::ProfileTileSteps> steps_;  // per tile
};

// The compact source of a report decoded against a device profile: its
// counters, read in place, beside the profile's steps.
inline CompactProfileSource compact_source_of(const kelm_runtime::DeviceProfileReport& report) {
  std::vector<CompactProfileSource::Tile> tiles;
  tiles.reserve(report.tile_count());
  for (size_t tile = 0; tile < report.tile_count(); ++tile) {
    tiles.push_back({.profile_tile = report.profile_tile(tile),
                     .physical_tile = report.physical_tile(tile),
                     .starts = report.start_cycles(tile).data(),
                     .ends = report.end_cycles(tile).data()});
  }
  return CompactProfileSource(report.profile(), report.clock_hz(), std::move(tiles));
}

// The physical tiles of a source's tiles, ascending and each once: the
// tracks of a trace, in the order a viewer shows them.
template <typename Source>
std::vector<uint32_t> physical_tiles_in_order(const Source& source) {
  std::vector<uint32_t> tiles;
  tiles.reserve(source.tile_count());
  for (size_t tile = 0; tile < source.tile_count(); ++tile) {
    tiles.push_back(source.physical_tile(tile));
  }
  std::ranges::sort(tiles);
  tiles.erase(std::ranges::unique(tiles).begin(), tiles.end());
  return tiles;
}

}  // namespace kelm_report::internal
