/*
 * Computes the half-open byte range an allocation occupies from its address and size, returning an
 * overflow error instead of a wrapped end.
 */
#include "kelm/runtime/placement/address.h"

namespace kelm_runtime {

Result<AddressRange> allocation_range(const kelm_compiler::Allocation& allocation) {
  const Result<uint32_t> end =
      checked_add(allocation.address, allocation.size, "allocation address overflow");
  if (!end) return std::unexpected(end.error());
  return AddressRange{allocation.address, *end};
}

}  // namespace kelm_runtime
