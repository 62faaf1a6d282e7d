#include "console/console/console.h"

namespace lumora::console {

namespace hs = ui_api::http_server;

std::unique_ptr<hs::Server> New(std::shared_ptr<debugconsole::Instance> instance) {
  return std::make_unique<hs::Server>([instance](const hs::Request& req) {
    if (req.path == "/" && req.method == "GET") {
      std::string body = "Lumora debug console\n";
      if (instance) body += instance->console_url() + "\n";
      return hs::Response{200, {{"Content-Type", "text/plain; charset=utf-8"}}, body};
    }
    return hs::Response{404, {{"Content-Type", "text/plain"}}, "404 page not found\n"};
  });
}

}  // namespace lumora::console

#include <atomic>

#include "core/tasks/tasks.h"

namespace lumora::console {

void StartEngineConsoleWithListener(std::unique_ptr<netx::Listener> listener) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) {
    (void)listener->Close();
    return;
  }
  // Lives as long as the process: the serving task may outlast any owner.
  static auto* server = new hs::Server([](const hs::Request&) {
    return hs::Response{404, {{"Content-Type", "text/plain"}}, "404 page not found\n"};
  });
  auto held = std::make_shared<std::unique_ptr<netx::Listener>>(std::move(listener));
  tasks::Go("engine-console", [held] { (void)server->Serve(std::move(*held)); });
}

}  // namespace lumora::console
