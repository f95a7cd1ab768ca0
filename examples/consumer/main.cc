// Uses the installed library the way a runtime component would: map a tile,
// count host transfer phases and report errors as values.
#include <cstdio>

#include "kelm/exchange/topology.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/host_transfer.h"

int main() {
  const kelm_exchange::Topology topology = kelm_exchange::Topology::w240();
  const auto physical = topology.physical(46);
  if (!physical) return 1;
  std::printf("logical tile 46 is physical tile %u\n", unsigned{*physical});

  const kelm_runtime::Result<uint32_t> phases = kelm_runtime::host_transfer_phase_count(4);
  if (!phases) {
    std::printf("error: %s\n", phases.error().message.c_str());
    return 1;
  }
  std::printf("4 host transfers take %u phases\n", *phases);
  return *physical == 1409 && *phases == 7 ? 0 : 1;
}
