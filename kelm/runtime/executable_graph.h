// A compiled program together with what the host exchanges with it.
#pragma once

#include <cstdint>
#include <vector>

#include "kelm/compiler/schedule.h"
#include "kelm/package/binding.h"

namespace kelm_runtime {

// Initial contents of one stretch of tile memory, one 32-bit word after another.
struct InitialBuffer {
  uint16_t tile = 0;
  uint32_t address = 0;
  std::vector<uint32_t> words;

  bool operator==(const InitialBuffer&) const = default;
};

struct ExecutableGraph {
  kelm_compiler::Schedule schedule;
  std::vector<InitialBuffer> initial_buffers;
  std::vector<kelm_package::Binding> outputs;
  std::vector<kelm_package::Binding> host_inputs;
  std::vector<kelm_package::Binding> host_outputs;

  bool operator==(const ExecutableGraph&) const = default;
};

}  // namespace kelm_runtime
