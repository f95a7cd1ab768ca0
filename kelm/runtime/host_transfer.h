// The number of phases that host transfers take.
//
// Each transfer runs in a phase of its own and consecutive transfers are
// separated by a rendezvous phase; the rendezvous after the last transfer is
// deferred and not counted. So n transfers take 2n - 1 phases (0 for none).
//
//   kelm_runtime::host_transfer_phase_count(2);  // 3
#pragma once

#include <cstdint>

#include "kelm/export.h"
#include "kelm/runtime/error.h"

namespace kelm_runtime {

// 0 for no transfers, else 2 * transfers - 1. Fails with
// "host phase count overflow" from 2^31 transfers on.
[[nodiscard]] KELM_EXPORT Result<uint32_t> host_transfer_phase_count(uint32_t transfers);

}  // namespace kelm_runtime
