// The errors of the routes that dispatch to the Android or mini-game manager
// when the application connected none.
#pragma once

#include "core/errors/error.h"

namespace lumora::gamemgr::handlers {

inline const Error& ErrAndroidUnavailable() {
  static const Error& e = errors::Sentinel("android game manager is not available");
  return e;
}
inline const Error& ErrMiniappUnavailable() {
  static const Error& e = errors::Sentinel("mini game manager is not available");
  return e;
}

}  // namespace lumora::gamemgr::handlers
