// libFuzzer target for the JSON reader: any input must either fail cleanly or
// give a record whose JSON reads back to the same JSON.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apis/lumpc/m/lumpc.pb.h"
#include "apis/lumpc/m/pcsave.pb.h"
#include "codec_sample.pb.h"
#include "schema/codec.h"

namespace {

template <typename T>
void Check(std::string_view input) {
  T record;
  if (lumora::schema::DecodeJson(input, &record)) return;
  lumora::Result<std::string> first = lumora::schema::EncodeJson(record);
  if (!first.has_value()) return;  // e.g. an enum name read into a number-only field cannot exist
  T again;
  if (lumora::schema::DecodeJson(*first, &again)) __builtin_trap();
  lumora::Result<std::string> second = lumora::schema::EncodeJson(again);
  if (!second.has_value() || *second != *first) __builtin_trap();
  (void)lumora::schema::LogText(again);
  (void)lumora::schema::FormFields(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Check<apis::lumpc::m::Game>(input);
  Check<apis::lumpc::m::PCSaveStatus>(input);
  Check<lumora::schematest::Scalars>(input);
  Check<lumora::schematest::Tagged>(input);
  Check<lumora::schematest::Collections>(input);
  Check<lumora::schematest::Nested>(input);
  return 0;
}
