// Set: a hash set guarded by a read-write lock of its own.
//
// The table through which modules share sets of members (ids, texts) between
// tasks: any thread may call any operation at any time without a lock of its own.
// Every operation holds the set's lock from its first to its last access of the
// members, in shared mode for the reading ones (Has, Len, IsEmpty, Clone, ToSlice,
// ForEach, Union, Intersection, Difference) and in exclusive mode for the changing
// ones (Add, Del, DelAndReturnIsLastOne, Clear), so each one is atomic towards
// every other. A sequence of operations is not: a removal that must know whether
// it emptied the set uses DelAndReturnIsLastOne.
//
// Add, Del and DelAndReturnIsLastOne take zero or more members, either as
// arguments (s.Add(1, 2, 3)) or as a contiguous range (s.Add(std::span(ids))).
//
// Ownership: results are new containers that belong to the caller. Clone, Union,
// Intersection and Difference return new sets with a new, free lock; ToSlice a new
// list. They share nothing with the source.
//
// Union, Intersection and Difference never hold two locks at once: they read one
// set under its lock (into the result or a snapshot list), release it, and then
// read the other. Each side is therefore seen whole and consistent, though not
// necessarily at the same instant; sets combined in opposite orders by two tasks
// while writers wait cannot deadlock. A set combined with itself is read under one
// hold of its lock.
//
// The lock (RwLock) favours a waiting writer and is not re-entrant. ForEach runs
// its callback under the shared lock for the whole walk: the callback must not
// call any operation of the same set. The walk goes on while the callback returns
// true; the member for which it returns false is the last one visited. When the
// callback throws, the exception leaves the walk at once and reaches the caller;
// the set is unlocked and unchanged.
//
// No order: ToSlice and ForEach follow the table's own order, which may differ
// between two walks. No operation fails.
//
// A Set is meant to be created once and shared by reference (a member of its
// owner, or New() for a shared_ptr); it cannot be copied (Clone makes a new one).
// It can be moved, for storing a freshly built set: the source is left empty and
// usable.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/safemap/rw_lock.h"

namespace lumora::core::set {

template <class T, class Hash = std::hash<T>, class Eq = std::equal_to<T>>
class Set {
 public:
  using Table = std::unordered_set<T, Hash, Eq>;

  Set() = default;
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;
  Set(Set&& other) : items_(other.TakeTable()) {}
  Set& operator=(Set&& other) {
    if (this != &other) {
      Table taken = other.TakeTable();  // never holds both locks at once
      std::unique_lock<safemap::RwLock> lock(mu_);
      items_.swap(taken);
    }
    return *this;
  }

  // Adds each member; a member already present stays once.
  template <std::convertible_to<T>... Ts>
  void Add(Ts&&... members) {
    if constexpr (sizeof...(Ts) > 0) {
      std::unique_lock<safemap::RwLock> lock(mu_);
      (InsertLocked(std::forward<Ts>(members)), ...);
    }
  }
  void Add(std::span<const T> members) {
    if (members.empty()) return;
    std::unique_lock<safemap::RwLock> lock(mu_);
    items_.insert(members.begin(), members.end());
  }

  // Removes each member that is present and passes over the others.
  template <std::convertible_to<T>... Ts>
  void Del(Ts&&... members) {
    if constexpr (sizeof...(Ts) > 0) {
      std::unique_lock<safemap::RwLock> lock(mu_);
      (EraseLocked(members), ...);
    }
  }
  void Del(std::span<const T> members) {
    if (members.empty()) return;
    std::unique_lock<safemap::RwLock> lock(mu_);
    for (const T& member : members) items_.erase(member);
  }

  // False, changing nothing, when the set is empty on entry. Otherwise removes
  // each given member that is present and returns true when the set is empty
  // afterwards. Among tasks racing to remove the last members, exactly one sees
  // true.
  template <std::convertible_to<T>... Ts>
  bool DelAndReturnIsLastOne(Ts&&... members) {
    std::unique_lock<safemap::RwLock> lock(mu_);
    if (items_.empty()) return false;
    (EraseLocked(members), ...);
    return items_.empty();
  }
  bool DelAndReturnIsLastOne(std::span<const T> members) {
    std::unique_lock<safemap::RwLock> lock(mu_);
    if (items_.empty()) return false;
    for (const T& member : members) items_.erase(member);
    return items_.empty();
  }

  bool Has(const T& member) const {
    std::shared_lock<safemap::RwLock> lock(mu_);
    return items_.find(member) != items_.end();
  }

  std::int64_t Len() const {
    std::shared_lock<safemap::RwLock> lock(mu_);
    return static_cast<std::int64_t>(items_.size());
  }

  bool IsEmpty() const {
    std::shared_lock<safemap::RwLock> lock(mu_);
    return items_.empty();
  }

  // Drops the member table and starts a new, empty one.
  void Clear() {
    Table old;
    {
      std::unique_lock<safemap::RwLock> lock(mu_);
      items_.swap(old);
    }
  }

  // A new set with the same members.
  Set Clone() const {
    std::shared_lock<safemap::RwLock> lock(mu_);
    return Set(CopyLocked());
  }

  // Every member once.
  std::vector<T> ToSlice() const {
    std::shared_lock<safemap::RwLock> lock(mu_);
    return std::vector<T>(items_.begin(), items_.end());
  }

  // Calls fn(member) for one member after another, under the shared lock, until
  // fn returns false. The reference is valid during the call only.
  template <class F>
  void ForEach(F&& fn) const {
    static_assert(std::is_invocable_r_v<bool, F&, const T&>,
                  "ForEach takes a callback (const T&) -> bool; false stops the walk");
    std::shared_lock<safemap::RwLock> lock(mu_);
    for (const T& member : items_) {
      if (!fn(member)) break;
    }
  }

  // The members of either set.
  Set Union(const Set& other) const {
    if (&other == this) return Clone();
    Table result;
    {
      std::shared_lock<safemap::RwLock> lock(mu_);
      result = CopyLocked();
    }
    std::shared_lock<safemap::RwLock> other_lock(other.mu_);
    result.insert(other.items_.begin(), other.items_.end());
    return Set(std::move(result));
  }

  // The members of both sets. Walks the smaller set and probes the larger one
  // (with equal counts, walks this one).
  Set Intersection(const Set& other) const {
    if (&other == this) return Clone();
    const bool walk_this = Len() <= other.Len();
    const Set& walked = walk_this ? *this : other;
    const Set& probed = walk_this ? other : *this;
    const std::vector<T> candidates = walked.ToSlice();
    Table result;
    std::shared_lock<safemap::RwLock> lock(probed.mu_);
    for (const T& member : candidates) {
      if (probed.items_.find(member) != probed.items_.end()) result.insert(member);
    }
    return Set(std::move(result));
  }

  // The members of this set that the other one lacks.
  Set Difference(const Set& other) const {
    if (&other == this) return Set();
    const std::vector<T> candidates = ToSlice();
    Table result;
    std::shared_lock<safemap::RwLock> lock(other.mu_);
    for (const T& member : candidates) {
      if (other.items_.find(member) == other.items_.end()) result.insert(member);
    }
    return Set(std::move(result));
  }

 private:
  explicit Set(Table items) : items_(std::move(items)) {}

  template <class U>
  void InsertLocked(U&& member) {
    if constexpr (std::is_same_v<std::remove_cvref_t<U>, T>) {
      items_.insert(std::forward<U>(member));
    } else {
      items_.insert(T(std::forward<U>(member)));
    }
  }

  template <class U>
  void EraseLocked(const U& member) {
    if constexpr (std::is_same_v<U, T>) {
      items_.erase(member);
    } else {
      items_.erase(T(member));
    }
  }

  Table CopyLocked() const {
    Table copy;
    copy.reserve(items_.size());
    copy.insert(items_.begin(), items_.end());
    return copy;
  }

  Table TakeTable() {
    Table taken;
    std::unique_lock<safemap::RwLock> lock(mu_);
    items_.swap(taken);
    return taken;
  }

  mutable safemap::RwLock mu_;
  Table items_;  // guarded by mu_
};

// A new, empty set to be shared by reference.
template <class T, class Hash = std::hash<T>, class Eq = std::equal_to<T>>
std::shared_ptr<Set<T, Hash, Eq>> New() {
  return std::make_shared<Set<T, Hash, Eq>>();
}

}  // namespace lumora::core::set
