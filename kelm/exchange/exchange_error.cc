/*
 * Turns an ExchangeError into text in two forms. One is a display message, which operator<<
 * writes. The other is a debug form that gives the alternative's name, then its payload in
 * parentheses.
 */
#include "kelm/exchange/exchange_error.h"

#include <fmt/format.h>

namespace kelm_exchange {
namespace {

// std::visit needs an overload for each alternative, so a new ExchangeError variant fails to
// compile until it is added here and to DebugForm.
struct Message {
  std::string operator()(const ExchangeError::Tile& e) const {
    return fmt::format("logical tile {} is out of range", e.logical_tile);
  }
  std::string operator()(const ExchangeError::DuplicateTile&) const {
    return "exchange endpoints must be distinct";
  }
  std::string operator()(const ExchangeError::Count& e) const {
    // MAX_EXCHANGE_COUNT supplies the upper bound of the inclusive range, so Count{0} reads
    // "outside 1..=4148".
    return fmt::format("exchange count {} is outside 1..={}", e.count, MAX_EXCHANGE_COUNT);
  }
  std::string operator()(const ExchangeError::ReceiverSet&) const {
    return "invalid multicast receiver set";
  }
  std::string operator()(const ExchangeError::Schedule& e) const {
    return fmt::format("exchange schedule is not encodable: {}", e.reason);
  }
  std::string operator()(const ExchangeError::Address& e) const {
    // The message prints the address in hex, e.g. Address{0x1234} gives "0x1234", while the debug
    // form prints it in decimal, "Address(4660)".
    return fmt::format("tile address 0x{:x} is not encodable", e.address);
  }
  std::string operator()(const ExchangeError::HostPacket&) const {
    return "host exchange address or length is not encodable";
  }
};

struct DebugForm {
  std::string operator()(const ExchangeError::Tile& e) const {
    return fmt::format("Tile({})", e.logical_tile);
  }
  std::string operator()(const ExchangeError::DuplicateTile&) const { return "DuplicateTile"; }
  std::string operator()(const ExchangeError::Count& e) const {
    return fmt::format("Count({})", e.count);
  }
  std::string operator()(const ExchangeError::ReceiverSet&) const { return "ReceiverSet"; }
  std::string operator()(const ExchangeError::Schedule& e) const {
    // The {:?} spec prints the reason as a quoted string, e.g. Schedule("too many epochs").
    return fmt::format("Schedule({:?})", e.reason);
  }
  std::string operator()(const ExchangeError::Address& e) const {
    return fmt::format("Address({})", e.address);
  }
  std::string operator()(const ExchangeError::HostPacket&) const { return "HostPacket"; }
};

}  // namespace

std::string ExchangeError::message() const { return std::visit(Message{}, variant); }

std::string ExchangeError::debug_form() const { return std::visit(DebugForm{}, variant); }

// The stream shows the display message, not the debug form.
std::ostream& operator<<(std::ostream& out, const ExchangeError& error) {
  return out << error.message();
}

}  // namespace kelm_exchange
