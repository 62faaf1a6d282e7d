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

#include <mutex>

#include "core/tasks/state.h"
#include "core/tasks/tasks.h"

namespace lumora::console {
namespace {

// The install engine's console of the process and the end of its serving
// task. Never destroyed: the serving task reads it until it ends.
struct EngineConsole {
  std::mutex mu;
  bool started = false;  // guarded by mu
  bool stopped = false;  // guarded by mu
  hs::Server server{[](const hs::Request&) {
    return hs::Response{404, {{"Content-Type", "text/plain"}}, "404 page not found\n"};
  }};
  core::tasks::State served;
};
EngineConsole& Engine() {
  static auto* e = new EngineConsole;
  return *e;
}

}  // namespace

void StartEngineConsoleWithListener(std::unique_ptr<netx::Listener> listener) {
  EngineConsole& e = Engine();
  {
    std::lock_guard lock(e.mu);
    if (e.started || e.stopped) {
      (void)listener->Close();
      return;
    }
    e.started = true;
  }
  auto held = std::make_shared<std::unique_ptr<netx::Listener>>(std::move(listener));
  tasks::Go("engine-console", [held, &e] {
    (void)e.server.Serve(std::move(*held));
    e.served.Close();
  });
}

Error StopEngineConsole(const Context& ctx) {
  EngineConsole& e = Engine();
  {
    std::lock_guard lock(e.mu);
    e.stopped = true;
    if (!e.started) return nullptr;
  }
  Error err = e.server.Shutdown(ctx);
  // Past the limit the connections still busy are closed at once.
  if (err) (void)e.server.Close();
  if (!e.served.Done().Wait(ctx)) return ctx.Err();
  return err;
}

}  // namespace lumora::console
