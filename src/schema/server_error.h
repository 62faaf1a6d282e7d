// The HTTP status of each server error kind (apis.error.Type in
// apis/error/error.proto).
//
// The statuses are the kinds' (apis.error.http_code) options, read once on
// first use into a table that never changes; safe to call from any thread.
// The kinds' JSON names and value names come from the codec (EnumJsonName,
// EnumFromJsonName, EnumValueName of codec.h with apis::error::Type_descriptor()).
#pragma once

#include <cstdint>

namespace lumora::schema {

// The HTTP status of the server error kind `type`; 500 for a number that is no
// kind.
int32_t HttpCode(int32_t type);

}  // namespace lumora::schema
