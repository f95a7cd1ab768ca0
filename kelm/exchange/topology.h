// Logical-to-physical tile numbering and the exchange instruction word.
//
// The schedule numbers tiles logically (0..1471); the device and the package
// address them physically, as 23 rows of 64 tiles.
//
//   const kelm_exchange::Topology topology = kelm_exchange::Topology::w240();
//   topology.tile_count();       // 1472
//   topology.physical(46);       // 1409
//   topology.physical(1472);     // error: ExchangeError::Tile{1472}
//   kelm_exchange::sans(0);      // 0x40C00000, the word of an inactive exchange
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "kelm/exchange/exchange_error.h"
#include "kelm/export.h"

namespace kelm_exchange {

// The physical tile of a logical tile of the 1472-tile device. Pure; never
// overflows for any 16-bit input, but only 0..1471 are meaningful.
KELM_EXPORT uint16_t w240_logical_to_physical(uint16_t logical);

// The exchange instruction word for `selector`: 0x40C00000 | selector.
constexpr uint32_t sans(uint8_t selector) { return 0x40C00000u | selector; }

struct Topology {
  std::vector<uint16_t> logical_to_physical;  // entry i: physical tile of logical tile i

  bool operator==(const Topology&) const = default;

  // The map of the 1472-tile device; a permutation of 0..1471.
  KELM_EXPORT static Topology w240();

  // The number of logical tiles.
  uint64_t tile_count() const { return logical_to_physical.size(); }

  // The physical number of `logical`, or ExchangeError::Tile carrying it when
  // it is not below the tile count.
  KELM_EXPORT std::expected<uint16_t, ExchangeError> physical(uint16_t logical) const;
};

}  // namespace kelm_exchange
