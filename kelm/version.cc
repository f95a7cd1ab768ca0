/*
 * Returns the library's version text, the generated KELM_VERSION_STRING macro.
 */
#include "kelm/version.h"

namespace kelm_runtime {

std::string_view version() noexcept { return KELM_VERSION_STRING; }

}  // namespace kelm_runtime
