// libFuzzer target for the console registry's record decoder: any bytes must
// decode to a record or fail with "invalid Console record", never throw; a
// decoded record written back in the file form decodes to the same record,
// and its identity form to the same identity.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "console/debugconsole/debugconsole.h"

namespace dc = lumora::console::debugconsole;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  lumora::Result<dc::Record> r = dc::ParseRecord(input);
  if (!r) {
    if (r.error().message() != "invalid Console record") __builtin_trap();
    return 0;
  }
  lumora::Result<dc::Record> again = dc::ParseRecord(dc::FileJSON(*r));
  if (!again || !again->SameIdentity(*r) || again->token != r->token) __builtin_trap();
  lumora::Result<dc::Record> identity = dc::ParseRecord(dc::IdentityJSON(*r));
  if (!identity || !identity->SameIdentity(*r) || !identity->token.empty()) __builtin_trap();
  return 0;
}
