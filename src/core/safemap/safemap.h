// SafeMap: a hash map guarded by a read-write lock of its own.
//
// The table through which modules share keyed data between tasks: any thread may
// call any operation at any time without a lock of its own. Every operation holds
// the map's lock from its first to its last access of the table, in shared mode
// for the reading ones (Get, Has, Len, IsEmpty, Keys, Values, Map, ForEach) and in
// exclusive mode for the changing ones (Set, SetIfNotExist, SetZero, Del, Clear),
// so each one is atomic towards every other. A sequence of operations is not: a
// test and a change that must be one step use SetIfNotExist, or Del (whose result
// tells whether this call removed the entry).
//
// Ownership: values are stored exactly as given (a shared_ptr value keeps its
// object alive for as long as any holder has it, the table included). Nothing
// hands out a reference into the table: Get, Keys, Values and Map return copies
// that belong to the caller and share nothing with the map but what the values
// themselves refer to. A map held inside another map (as a shared_ptr) has a lock
// of its own.
//
// The lock (RwLock) favours a waiting writer and is not re-entrant. ForEach runs
// its callback under the shared lock for the whole walk: the callback must not
// call any operation of the same map. The callback cannot stop the walk (a caller
// that wants to end early keeps a flag and returns at once for the remaining
// entries). When the callback throws, the exception leaves the walk at once and
// reaches the caller of ForEach; the map is unlocked and unchanged.
//
// No order: Keys, Values, Map and ForEach follow the table's own order, which may
// differ between two walks; Keys and Values taken one after the other are not
// paired. Callers that need an order sort the result.
//
// Values that an operation replaces or removes (Set, SetZero, Del, Clear) are
// destroyed after the lock is released, so a value's destructor may use the map.
//
// No operation fails. An absent key is reported through the result (false, and
// the value type's zero value V{}).
//
// A SafeMap is meant to be created once and shared by reference (a member of its
// owner, or New() for a shared_ptr); it cannot be copied. It can be moved, for
// handing over a freshly built map: the source is left empty and usable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/safemap/rw_lock.h"

namespace lumora::core::safemap {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class SafeMap {
 public:
  using Table = std::unordered_map<K, V, Hash, Eq>;

  SafeMap() = default;
  SafeMap(const SafeMap&) = delete;
  SafeMap& operator=(const SafeMap&) = delete;
  SafeMap(SafeMap&& other) : data_(other.TakeTable()) {}
  SafeMap& operator=(SafeMap&& other) {
    if (this != &other) {
      Table taken = other.TakeTable();  // never holds both locks at once
      std::unique_lock<RwLock> lock(mu_);
      data_.swap(taken);
    }  // the old table is destroyed after the lock is released
    return *this;
  }

  // The stored value and true; V{} and false when the key is absent.
  std::pair<V, bool> Get(const K& key) const {
    std::shared_lock<RwLock> lock(mu_);
    auto it = data_.find(key);
    if (it == data_.end()) return {V{}, false};
    return {it->second, true};
  }

  bool Has(const K& key) const {
    std::shared_lock<RwLock> lock(mu_);
    return data_.find(key) != data_.end();
  }

  // Stores the value, replacing any earlier one.
  void Set(const K& key, V value) {
    std::unique_lock<RwLock> lock(mu_);
    auto [it, inserted] = data_.try_emplace(key, std::move(value));  // moves only on insert
    if (!inserted) {
      using std::swap;
      swap(it->second, value);  // the earlier value dies with `value`, after the unlock
    }
  }

  // Stores the value and returns true when the key is absent; otherwise changes
  // nothing and returns false.
  bool SetIfNotExist(const K& key, V value) {
    std::unique_lock<RwLock> lock(mu_);
    return data_.try_emplace(key, std::move(value)).second;
  }

  // Stores V{} under the key, replacing any earlier value; the key is then present.
  void SetZero(const K& key) { Set(key, V{}); }

  // Removes the key and returns true when it is present; otherwise false.
  bool Del(const K& key) {
    typename Table::node_type removed;  // destroyed after the unlock
    {
      std::unique_lock<RwLock> lock(mu_);
      removed = data_.extract(key);
    }
    return !removed.empty();
  }

  std::int64_t Len() const {
    std::shared_lock<RwLock> lock(mu_);
    return static_cast<std::int64_t>(data_.size());
  }

  bool IsEmpty() const {
    std::shared_lock<RwLock> lock(mu_);
    return data_.empty();
  }

  // Every key once.
  std::vector<K> Keys() const {
    std::shared_lock<RwLock> lock(mu_);
    std::vector<K> keys;
    keys.reserve(data_.size());
    for (const auto& entry : data_) keys.push_back(entry.first);
    return keys;
  }

  // The value of every entry.
  std::vector<V> Values() const {
    std::shared_lock<RwLock> lock(mu_);
    std::vector<V> values;
    values.reserve(data_.size());
    for (const auto& entry : data_) values.push_back(entry.second);
    return values;
  }

  // A plain, unguarded copy of the table.
  Table Map() const {
    std::shared_lock<RwLock> lock(mu_);
    Table copy;
    copy.reserve(data_.size());
    copy.insert(data_.begin(), data_.end());
    return copy;
  }

  // Drops the table and starts a new, empty one.
  void Clear() {
    Table old;
    {
      std::unique_lock<RwLock> lock(mu_);
      data_.swap(old);
    }  // the entries are destroyed after the lock is released
  }

  // Calls fn(key, value) once for every entry, under the shared lock. The
  // references are valid during the call only. fn returns nothing.
  template <class F>
  void ForEach(F&& fn) const {
    static_assert(std::is_invocable_v<F&, const K&, const V&>,
                  "ForEach takes a callback (const K&, const V&)");
    static_assert(std::is_void_v<std::invoke_result_t<F&, const K&, const V&>>,
                  "the callback of SafeMap::ForEach returns nothing: it cannot stop the walk");
    std::shared_lock<RwLock> lock(mu_);
    for (const auto& entry : data_) fn(entry.first, entry.second);
  }

 protected:
  // For variants built on this map: runs fn(table) under the exclusive lock and
  // returns its result. fn must not call any operation of this map.
  template <class F>
  decltype(auto) WithExclusive(F&& fn) {
    std::unique_lock<RwLock> lock(mu_);
    return std::forward<F>(fn)(data_);
  }

 private:
  Table TakeTable() {
    Table taken;
    std::unique_lock<RwLock> lock(mu_);
    data_.swap(taken);
    return taken;
  }

  mutable RwLock mu_;
  Table data_;  // guarded by mu_
};

// A new, empty map to be shared by reference (for maps held in other maps, and
// for tables that outlive the scope that creates them).
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
std::shared_ptr<SafeMap<K, V, Hash, Eq>> New() {
  return std::make_shared<SafeMap<K, V, Hash, Eq>>();
}

}  // namespace lumora::core::safemap
