/*
 * Converts exchange errors into runtime Errors, and reports internal errors on stderr before
 * aborting.
 */
#include "kelm/runtime/error.h"

#include <cstdio>
#include <cstdlib>

namespace kelm_runtime {

Error to_error(const kelm_exchange::ExchangeError& error) { return Error{error.message()}; }

void internal_error(std::string_view text) {
  // The %.*s precision prints exactly size() bytes, because a string_view need not end in a null
  // character.
  std::fprintf(stderr, "internal error: %.*s\n", static_cast<int>(text.size()), text.data());
  // Flushes so the message is written out before abort ends the process.
  std::fflush(stderr);
  std::abort();
}

}  // namespace kelm_runtime
