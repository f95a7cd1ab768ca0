// Drawing small lowered tile programs from fuzzer bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "kelm/compiler/schedule.h"
#include "kelm/exchange/topology.h"

namespace kelm_fuzz {

// A step of `phase`: an exchange (active or not), a compute call or an idle step.
inline kelm_compiler::LoweredTileStep step_of_phase(FuzzedDataProvider& data, uint64_t phase) {
  switch (data.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      return {kelm_compiler::LoweredTileStep::Exchange{
          .phase = phase,
          .epoch = 0,
          .row =
              kelm_compiler::make_exchange_row({kelm_exchange::sans(data.ConsumeBool() ? 1 : 0)})}};
    case 1: {
      kelm_compiler::LoweredComputeCommand command;
      command.phase = phase;
      command.specialization.operation = "add_f16";
      return kelm_compiler::make_compute_step(command);
    }
    default:
      return {kelm_compiler::LoweredTileStep::IdleCompute{.op = {}, .phase = phase}};
  }
}

}  // namespace kelm_fuzz
