#include "kelm/runtime/host_transfer.h"

namespace kelm_runtime {

Result<uint32_t> host_transfer_phase_count(uint32_t transfers) {
  if (transfers == 0) return 0u;
  // A transfer phase and a rendezvous phase per transfer, less the deferred last rendezvous.
  const Result<uint32_t> doubled = checked_mul(transfers, 2u, "host phase count overflow");
  if (!doubled) return std::unexpected(doubled.error());
  return *doubled - 1;
}

}  // namespace kelm_runtime
