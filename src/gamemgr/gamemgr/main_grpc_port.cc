/*
 * Keeps an optional string behind an atomic shared pointer, null meaning absent; a reader's own
 * reference keeps the old string alive while a writer replaces it.
 */
#include "gamemgr/gamemgr/main_grpc_port.h"

#include <atomic>
#include <memory>

namespace lumora::gamemgr {
namespace {
std::atomic<std::shared_ptr<const std::string>> g_port;
}

void SetMainGRPCPort(std::optional<std::string> port) {
  g_port.store(port ? std::make_shared<const std::string>(std::move(*port)) : nullptr);
}

std::optional<std::string> MainGRPCPort() {
  auto p = g_port.load();
  if (!p) return std::nullopt;
  return *p;
}

}  // namespace lumora::gamemgr
