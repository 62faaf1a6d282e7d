// The install engine's SafeMap: the core concurrent map (core/safemap/safemap.h)
// with the same operations, locks and results, except that it has no Map and
// adds LoadOrStore, which fetches or creates an entry in one step.
//
// Everything said in core/safemap/safemap.h holds here: any thread may call any
// operation; each operation is atomic towards every other; the lock favours a
// waiting writer and is not re-entrant; ForEach callbacks must not call back into
// the same map.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "core/safemap/safemap.h"

namespace lumora::composer::safemap {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class SafeMap : private core::safemap::SafeMap<K, V, Hash, Eq> {
  using Base = core::safemap::SafeMap<K, V, Hash, Eq>;

 public:
  SafeMap() = default;
  SafeMap(SafeMap&&) = default;
  SafeMap& operator=(SafeMap&&) = default;

  using Base::Clear;
  using Base::Del;
  using Base::ForEach;
  using Base::Get;
  using Base::Has;
  using Base::IsEmpty;
  using Base::Keys;
  using Base::Len;
  using Base::Set;
  using Base::SetIfNotExist;
  using Base::SetZero;
  using Base::Values;

  // Under one exclusive hold: when the key is present, changes nothing and
  // returns the stored value and true; when it is absent, stores the given value
  // and returns it and false. Among tasks racing on one absent key, exactly one
  // stores and all get the same value back.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    return this->WithExclusive([&](typename Base::Table& table) -> std::pair<V, bool> {
      auto [it, inserted] = table.try_emplace(key, std::move(value));  // moves only on insert
      return {it->second, !inserted};
    });
  }
};

// A new, empty map to be shared by reference.
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
std::shared_ptr<SafeMap<K, V, Hash, Eq>> New() {
  return std::make_shared<SafeMap<K, V, Hash, Eq>>();
}

}  // namespace lumora::composer::safemap
