// Test-only: a record written as UI JSON and read back, failing the test
// (with the codec's message) instead of returning an error.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "schema/codec.h"

namespace lumora::schema::testing {

// The record's UI JSON; "<error>" when it cannot be written.
template <typename T>
std::string Json(const T& record) {
  Result<std::string> out = EncodeJson(record);
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return out.value_or("<error>");
}

// The record of `text`.
template <typename T>
T FromJson(const std::string& text) {
  T record;
  Error err = DecodeJson(text, &record);
  EXPECT_FALSE(err) << text << ": " << err.message();
  return record;
}

}  // namespace lumora::schema::testing
