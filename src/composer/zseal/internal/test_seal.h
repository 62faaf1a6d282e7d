// Module-private, for tests and the fuzz target: seals any payload under any
// flag byte, so that envelopes which the content server would never make (a
// damaged gzip payload, unknown flag bits) can be opened. Nonce bytes 1..11
// come from the payload's SHA-1.
#pragma once

#include <cstdint>
#include <string_view>

#include "composer/zseal/zseal.h"

namespace lumora::composer::zseal::internal {

Error SealPayloadForTest(const ZSeal& codec, std::uint8_t flag, std::string_view payload,
                         Buffer* envelope);

}  // namespace lumora::composer::zseal::internal
