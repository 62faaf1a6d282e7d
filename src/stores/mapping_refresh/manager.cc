/*
 * Picks the store or callback the caller supplied, else the process-wide one, so that Manager's
 * constructor can bind its members without handling null itself.
 */
#include "stores/mapping_refresh/manager.h"

#include "records/game_repo/store.h"
#include "stores/third_platform_play/third_platform_play.h"

namespace lumora::stores::mapping_refresh {

records::game_repo::Store& StoreOrDefault(records::game_repo::Store* store) {
  return store ? *store : records::game_repo::DefaultStore();
}

MarkPlayedFn MarkPlayedOrRegistry(MarkPlayedFn fn) {
  if (fn) return fn;
  return [](std::string_view p, std::string_view k) { third_platform_play::MarkPlayed(p, k); };
}

}  // namespace lumora::stores::mapping_refresh
