// How the Steam and the Epic game managers keep their store keys (Steam app
// ids, normalised Epic namespaces) bound to app ids in the game records: the
// bound keys, the prune of keys that left the machine, and the persisting of
// a refresh's answers. A store says through a `Binding` how its key lives in
// a record; every change goes through `Store::UpdateGames`.
//
// Threads: any (the store serialises the updates).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "records/game_repo/store.h"

namespace lumora::stores::mapping_refresh {

// What binding an answer's key into a record did.
enum class BindOutcome {
  kChanged,   // the record now binds the key
  kHeld,      // the record bound the key already
  kConflict,  // the record binds another key (the binding logged it)
};

template <typename Key, typename Mapping>
struct Binding {
  std::string_view what;  // "<what> mappings" in the errors: "Steam app ID"
  // The key a record binds; Key{} when none.
  std::function<Key(const records::game_repo::Game&)> record_key;
  std::function<void(records::game_repo::Game&)> clear;
  std::function<Key(const Mapping&)> key_of;
  std::function<std::uint64_t(const Mapping&)> app_id;
  std::function<BindOutcome(records::game_repo::Game& rec, const Mapping& m, const Key& key)> bind;
  // Logs an answer whose key another app id binds already.
  std::function<void(const Mapping& m, std::uint64_t persisted, std::uint64_t resolved)> duplicate;
};

// Key -> app id of the records that bind one (the lowest app id first and
// kept).
template <typename Key, typename Mapping>
Result<std::map<Key, std::uint64_t>> BoundAppIDs(records::game_repo::Store& store,
                                                 const Binding<Key, Mapping>& b) {
  ASSIGN_OR_RETURN(std::vector<records::game_repo::GamePtr> games, store.List());
  std::map<Key, std::uint64_t> out;
  for (const records::game_repo::GamePtr& g : games) {
    if (g->AppID() == 0) continue;
    Key key = b.record_key(*g);
    if (key == Key{}) continue;
    out.emplace(std::move(key), g->AppID());
  }
  return out;
}

// Clears the key of every record whose key is not in `keep`.
template <typename Key, typename Mapping>
Error PruneBindings(records::game_repo::Store& store, const std::set<Key>& keep,
                    const Binding<Key, Mapping>& b) {
  using records::game_repo::GamePtr;
  Error err =
      store.UpdateGames([&](const std::vector<GamePtr>& games) -> Result<std::vector<GamePtr>> {
        std::vector<GamePtr> changed;
        for (const GamePtr& g : games) {
          const Key key = b.record_key(*g);
          if (key == Key{} || keep.count(key)) continue;
          GamePtr copy = records::game_repo::NewGameFromProto(g->Proto());
          b.clear(*copy);
          changed.push_back(std::move(copy));
        }
        return changed;
      });
  return errors::Wrapf(err, "prune {} mappings", b.what);
}

// Binds each answer's key to its app id (in the given order) unless another
// app id binds the key already or the app's record binds another key; a
// record that does not exist yet is made. The keys the records bind to the
// answers' app ids afterwards.
template <typename Key, typename Mapping>
Result<std::set<Key>> PersistBindings(records::game_repo::Store& store,
                                      const std::vector<Mapping>& mappings,
                                      const Binding<Key, Mapping>& b) {
  using records::game_repo::GamePtr;
  using records::game_repo::NewGameFromProto;
  std::set<Key> result;
  if (mappings.empty()) return result;
  Error err =
      store.UpdateGames([&](const std::vector<GamePtr>& games) -> Result<std::vector<GamePtr>> {
        std::map<std::uint64_t, GamePtr> by_app;
        std::map<Key, std::uint64_t> by_key;
        for (const GamePtr& g : games) {
          if (g->AppID() == 0) continue;
          by_app.emplace(g->AppID(), g);
          Key key = b.record_key(*g);
          if (!(key == Key{})) by_key.emplace(std::move(key), g->AppID());
        }
        std::map<std::uint64_t, GamePtr> changed;
        for (const Mapping& m : mappings) {
          const std::uint64_t a = b.app_id(m);
          const Key key = b.key_of(m);
          if (a == 0 || key == Key{}) continue;
          if (auto it = by_key.find(key); it != by_key.end()) {
            if (it->second == a) {
              result.insert(key);
            } else {
              b.duplicate(m, it->second, a);
            }
            continue;
          }
          GamePtr rec;
          if (auto it = changed.find(a); it != changed.end()) {
            rec = it->second;
          } else if (auto st = by_app.find(a); st != by_app.end()) {
            rec = NewGameFromProto(st->second->Proto());
          } else {
            rec = NewGameFromProto(records::game_repo::GameRecord());
            rec->SetAppID(a);
          }
          switch (b.bind(*rec, m, key)) {
            case BindOutcome::kChanged:
              changed[a] = rec;
              by_key[key] = a;
              result.insert(key);
              break;
            case BindOutcome::kHeld: result.insert(key); break;
            case BindOutcome::kConflict: break;
          }
        }
        std::vector<GamePtr> out;
        for (auto& [a, g] : changed) out.push_back(g);
        return out;
      });
  if (err) return Fail(errors::Wrapf(err, "persist {} mappings", b.what));
  return result;
}

}  // namespace lumora::stores::mapping_refresh
