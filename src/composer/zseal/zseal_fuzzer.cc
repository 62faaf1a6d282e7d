// libFuzzer target for the envelope opener: any bytes must open or fail
// cleanly; any payload sealed under any flag byte must open to itself (flag
// bit 0 clear) or inflate or fail cleanly with nothing left in the output (bit
// 0 set); and any data must seal and open to itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "composer/zseal/internal/test_seal.h"
#include "composer/zseal/zseal.h"

namespace zs = lumora::composer::zseal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto codec = *zs::ZSeal::New(std::string(zs::kKeySize, 'f'));
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  zs::Buffer out;

  (void)codec->Uncompress(input, &out);

  if (size > 0) {
    zs::Buffer envelope;
    if (zs::internal::SealPayloadForTest(*codec, data[0], input.substr(1), &envelope))
      __builtin_trap();
    lumora::Error err = codec->Uncompress(envelope.view(), &out);
    if ((data[0] & zs::kFlagGzip) == 0) {
      if (err || out.view() != input.substr(1)) __builtin_trap();
    } else if (err && !out.empty()) {
      __builtin_trap();
    }
    // Opening in place gives the same outcome and bytes.
    std::string in_place(envelope.view());
    std::string plain = "stale";
    lumora::Error err2 = codec->UncompressInPlace(&in_place, &plain);
    if (static_cast<bool>(err) != static_cast<bool>(err2)) __builtin_trap();
    if (err2 ? !plain.empty() : plain != out.view()) __builtin_trap();
  }

  zs::Buffer sealed;
  if (codec->Compress(input, &sealed)) __builtin_trap();
  if (codec->Uncompress(sealed.view(), &out) || out.view() != input) __builtin_trap();
  return 0;
}
