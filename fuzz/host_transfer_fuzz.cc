// host_transfer_phase_count against its formula, 2n - 1 (0 for none), failing
// from 2^31 transfers on (where the doubling leaves 32 bits, even though
// 2^32 - 1 itself would fit). Every count of one or more is odd, and half of
// it rounded up gives the transfers back.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "kelm/runtime/host_transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  while (data.remaining_bytes() > 0) {
    const auto transfers =
        data.ConsumeBool() ? data.ConsumeIntegral<uint32_t>()
                           : (uint32_t{1} << 31) - 2 + data.ConsumeIntegralInRange<uint32_t>(0, 3);
    const auto phases = kelm_runtime::host_transfer_phase_count(transfers);
    const uint64_t expected = transfers == 0 ? 0 : 2 * uint64_t{transfers} - 1;
    if (transfers >= uint32_t{1} << 31) {
      FUZZ_CHECK(!phases && phases.error().message == "host phase count overflow",
                 std::to_string(transfers));
    } else {
      FUZZ_CHECK(phases && *phases == expected, std::to_string(transfers));
      FUZZ_CHECK(transfers == 0 || (*phases % 2 == 1 && (*phases + 1) / 2 == transfers));
    }
  }
  return 0;
}
