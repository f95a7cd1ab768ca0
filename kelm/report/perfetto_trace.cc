/*
 * Writes a Perfetto trace for either report type through one internal writer that reads a compact
 * source. A record report first has its steps turned into a device profile. Each tile's 32-bit
 * start and end counters are then copied into one shared vector, all of the tile's starts followed
 * by all its ends, and the source reads them through raw pointers. A compact device report goes to
 * the same writer directly.
 */
#include "kelm/report/perfetto_trace.h"

#include <cstdint>
#include <vector>

#include "kelm/report/internal/perfetto_writer.h"
#include "kelm/report/internal/report_source.h"
#include "kelm/runtime/profiling/device_profile.h"

namespace kelm_report {

// A record report is taken into a compact profile first, so that both report
// types are written by the profile's ids through one encoding.
kelm_runtime::Result<void> write_perfetto_trace(const kelm_package::ProfileReport& report,
                                                std::ostream& out, const TraceOptions& options) {
  // UINT16_MAX + 1 is 65536, so a report of 65537 tiles is the first one refused.
  if (report.tiles.size() > size_t{UINT16_MAX} + 1) {
    return kelm_runtime::fail("a Perfetto trace of a record report holds at most 65536 tiles");
  }
  const kelm_runtime::DeviceProfile profile = kelm_runtime::device_profile_of_samples(report.tiles);
  size_t samples = 0;
  for (const kelm_package::TileProfile& tile : report.tiles) samples += tile.samples.size();
  std::vector<uint32_t> counters;
  // Reserving every counter up front keeps the vector from reallocating, which would leave earlier
  // tiles' starts and ends pointers dangling.
  counters.reserve(2 * samples);
  std::vector<internal::CompactProfileSource::Tile> tiles;
  tiles.reserve(report.tiles.size());
  for (const kelm_package::TileProfile& tile : report.tiles) {
    const size_t first = counters.size();
    for (const kelm_package::CycleSample& sample : tile.samples)
      counters.push_back(sample.start_cycle);
    for (const kelm_package::CycleSample& sample : tile.samples)
      counters.push_back(sample.end_cycle);
    // The tile's position in the report is its profile id, so a physical tile listed twice gets
    // two entries.
    tiles.push_back({.profile_tile = tiles.size(),
                     .physical_tile = tile.physical_tile,
                     .starts = counters.data() + first,
                     .ends = counters.data() + first + tile.samples.size()});
  }
  return internal::write_perfetto(
      internal::CompactProfileSource(profile, report.clock_hz, std::move(tiles)), out, options);
}

kelm_runtime::Result<void> write_perfetto_trace(const kelm_runtime::DeviceProfileReport& report,
                                                std::ostream& out, const TraceOptions& options) {
  return internal::write_perfetto(internal::compact_source_of(report), out, options);
}

}  // namespace kelm_report
