// The allocator memory profile as pictures: self-contained SVG 1.1 files that
// any browser shows, with a tooltip (<title>) on every shape.
//
//   std::ofstream tile_file("memory-tile-0.svg", std::ios::binary);
//   kelm_runtime::Result<void> tile = kelm_report::write_tile_memory_svg(profile, 0, tile_file);
//   std::ofstream device_file("memory-device.svg", std::ios::binary);
//   kelm_runtime::Result<void> device = kelm_report::write_device_memory_svg(profile, device_file);
//
// Lifetimes. A region is in use in the phases [live_from, live_until): from
// the start of phase `live_from` up to, not including, phase `live_until`, so
// a buffer freed at phase p and one taken at p can share bytes. A `live_until`
// of the largest 64-bit value is an open lifetime (in use to the end of the
// program); an empty or inverted lifetime counts as the single phase
// `live_from`, so that no allocation is left out of the picture.
//
// One tile (`write_tile_memory_svg`):
//
//   0x4C000 +-------------------------------+------+  the fixed ranges of the
//           |##### header, static data ####|      |  tile map are shaded and
//   address |    [====]  [=========]        |      |  named at the left:
//     |     |  [==]   [=====================|=====>|  header, static data only,
//     v     |##### static data only ########|      |  reserved window, data but
//   0xE8000 +-------------------------------+------+  never code
//           0            phase ->             open      legend: category colours
//
// Address runs down the whole memory window with hexadecimal ticks; phases
// run right. Every region is one rectangle coloured by its category, at least
// one pixel in each direction so that thousands of small regions stay
// visible; a rectangle wide and tall enough also shows the region's name. An
// open lifetime runs into the hatched "open" strip at the right edge.
//
// The device (`write_device_memory_svg`): every tile of the profile is one
// cell of a grid of 46 columns, placed by its logical number (row = logical /
// 46, column = logical % 46; the full device fills 32 rows), coloured by its
// peak bytes in use as a share of the memory window, with a colour scale (from
// 0 to the fullest share rounded up to a tenth, at least a tenth and at most
// the whole window, so that a program using little memory still shows its
// differences), a tooltip per tile and the ten fullest
// tiles ranked and named. Tiles without regions are grey. The peak bytes in
// use are `peak_bytes_in_use` (memory_peak.h).
//
// Both writers escape every text for XML (invalid UTF-8 becomes U+FFFD) and
// stream through a chunk-sized local buffer.
#pragma once

#include <cstdint>
#include <ostream>

#include "kelm/export.h"
#include "kelm/package/memory_profile.h"
#include "kelm/report/memory_peak.h"  // the peak bytes the device picture colours by
#include "kelm/runtime/error.h"

namespace kelm_report {

// The number of tiles in a row of the device picture.
inline constexpr uint32_t DEVICE_GRID_COLUMNS = 46;

// Writes the memory map of `logical_tile`. Fails with
// "logical tile {} is not in the memory profile" when no entry of
// `profile.tiles` has that logical number, with "memory profile window is
// empty" when `profile.memory_size` is 0 (both before writing anything), and
// with "report output stream failed" when `out` fails.
[[nodiscard]] KELM_EXPORT kelm_runtime::Result<void> write_tile_memory_svg(
    const kelm_package::memory_profile::MemoryProfile& profile, uint16_t logical_tile,
    std::ostream& out);

// Writes the grid of all tiles. Fails with "memory profile window is empty"
// when `profile.memory_size` is 0 (before writing anything), and with
// "report output stream failed" when `out` fails.
[[nodiscard]] KELM_EXPORT kelm_runtime::Result<void> write_device_memory_svg(
    const kelm_package::memory_profile::MemoryProfile& profile, std::ostream& out);

}  // namespace kelm_report
