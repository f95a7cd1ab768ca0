// The exchange component's error: seven variants, each with a display message
// and a debug form (the variant's name, then its payload in parentheses).
//
//   kelm_exchange::ExchangeError error{kelm_exchange::ExchangeError::Tile{1472}};
//   error.message();     // "logical tile 1472 is out of range"
//   error.debug_form();  // "Tile(1472)"
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "kelm/export.h"

namespace kelm_exchange {

// The largest count an exchange instruction can encode.
inline constexpr uint32_t MAX_EXCHANGE_COUNT = 4148;

struct ExchangeError {
  struct Tile {
    uint16_t logical_tile = 0;
    bool operator==(const Tile&) const = default;
  };
  struct DuplicateTile {
    bool operator==(const DuplicateTile&) const = default;
  };
  struct Count {
    uint32_t count = 0;
    bool operator==(const Count&) const = default;
  };
  struct ReceiverSet {
    bool operator==(const ReceiverSet&) const = default;
  };
  struct Schedule {
    std::string_view reason;  // always a static text
    bool operator==(const Schedule&) const = default;
  };
  struct Address {
    uint32_t address = 0;
    bool operator==(const Address&) const = default;
  };
  struct HostPacket {
    bool operator==(const HostPacket&) const = default;
  };

  std::variant<Tile, DuplicateTile, Count, ReceiverSet, Schedule, Address, HostPacket> variant;

  bool operator==(const ExchangeError&) const = default;

  // The display message, e.g. "exchange count 0 is outside 1..=4148".
  KELM_EXPORT std::string message() const;
  // The variant's name with its payload, e.g. "Tile(1472)" or "HostPacket".
  KELM_EXPORT std::string debug_form() const;
};

// Writes the display message.
KELM_EXPORT std::ostream& operator<<(std::ostream& out, const ExchangeError& error);

}  // namespace kelm_exchange
