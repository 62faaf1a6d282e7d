// The install engine's Set: the core concurrent set (core/set/set.h), with the
// same operations, locks and results. See that header for the contract.
#pragma once

#include <functional>

#include "core/set/set.h"

namespace lumora::composer::set {

template <class T, class Hash = std::hash<T>, class Eq = std::equal_to<T>>
using Set = core::set::Set<T, Hash, Eq>;

using core::set::New;

}  // namespace lumora::composer::set
