#include "kelm/exchange/topology.h"

namespace kelm_exchange {
namespace {

constexpr uint16_t W240_TILE_COUNT = 1472;
constexpr uint16_t ROWS = 23;

}  // namespace

uint16_t w240_logical_to_physical(uint16_t logical) {
  // Tiles come in pairs two columns apart; 23 pairs make a band, and odd
  // bands run their rows backwards. The 6-bit column is band / 2 in bits 5..2,
  // the side in bit 1 and the band's parity in bit 0.
  const unsigned pair = logical / 2u;
  const unsigned side = logical % 2u;
  const unsigned band = pair / ROWS;
  unsigned row = pair % ROWS;
  if (band % 2u == 1u) row = ROWS - 1u - row;
  const unsigned column = 4u * (band / 2u) + (band % 2u) + 2u * side;
  return static_cast<uint16_t>(64u * row + column);
}

Topology Topology::w240() {
  Topology topology;
  topology.logical_to_physical.reserve(W240_TILE_COUNT);
  for (uint16_t logical = 0; logical < W240_TILE_COUNT; ++logical) {
    topology.logical_to_physical.push_back(w240_logical_to_physical(logical));
  }
  return topology;
}

std::expected<uint16_t, ExchangeError> Topology::physical(uint16_t logical) const {
  if (logical >= logical_to_physical.size()) {
    return std::unexpected(ExchangeError{ExchangeError::Tile{logical}});
  }
  return logical_to_physical[logical];
}

}  // namespace kelm_exchange
