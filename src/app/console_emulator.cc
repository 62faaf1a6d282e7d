/*
 * Adapts the Android emulator facade to the engine interface that the debug console's routes call.
 * Each method fetches the facade through the stored callable, forwards the call and converts the
 * result: 64-bit player indexes become int, player objects become plain structs, and results whose
 * value the console does not need become a bare Error. The adapter keeps no state besides that
 * callable.
 */
#include "app/console_emulator.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "android/emulator/engine.h"
#include "console/console/console.h"
#include "core/context/without_cancel.h"

namespace lumora::app {
namespace {

namespace emu = android::emulator;

// Drops the value of a result and keeps its outcome; a default Error means success.
template <typename T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

class ConsoleEmulator final : public console::EmulatorEngine {
 public:
  explicit ConsoleEmulator(std::function<emu::EmulatorEngine&()> facade)
      : facade_(std::move(facade)) {}

  Error InitEngine(const Context& ctx) override { return facade_().InitEngine(ctx); }

  Result<int> CreatePlayer(const Context& ctx, const std::string& name) override {
    ASSIGN_OR_RETURN(std::int64_t index, facade_().CreatePlayer(ctx, 0, "", name));
    // Narrowing would wrap a large index onto some other player, so 2147483648 is reported as an
    // error while 2147483647 still passes.
    if (index > std::numeric_limits<int>::max()) {
      return tl::unexpected(errors::Newf("index {} out of range", index));
    }
    return static_cast<int>(index);
  }

  std::vector<int> PlayerIndexes() override {
    std::vector<int> out;
    for (std::int64_t i : facade_().PlayerIndexes()) {
      // Indexes that do not fit a non-negative int are left out, so this list can be shorter than
      // the facade's.
      if (i >= 0 && i <= std::numeric_limits<int>::max()) out.push_back(static_cast<int>(i));
    }
    return out;
  }

  Result<Player> GetPlayerByIndex(int index) override {
    // The interface passes no context here, so the lookup runs under the background one and no
    // caller can cancel it.
    ASSIGN_OR_RETURN(std::shared_ptr<emu::Player> p,
                     facade_().GetPlayerByIndex(Context::Background(), index));
    Player out;
    out.state = static_cast<int>(p->Status());
    for (const emu::App& a : p->GetInstalledApps()) {
      out.installed_apps.push_back({a.package_name, a.version_name, a.version_code});
    }
    return out;
  }

  void ShowPlayer(int index) override { facade_().ShowPlayer(Context::Background(), index); }
  void StopGame(int index) override { facade_().StopGame(Context::Background(), index); }

  Error StartPlayer(const Context& ctx, int index) override {
    return ErrorOf(facade_().StartPlayer(ctx, 0, index, ""));
  }

  Error PlayGame(const Context& ctx, int index, const std::string& package_name) override {
    // The game must outlive the route's answer: a play whose context ends
    // stops its game.
    return ErrorOf(facade_().PlayGame(context::WithoutCancel(ctx), 0, index, package_name));
  }

  Error InstallGame(const Context& ctx, int index, const std::string& apk_path) override {
    return facade_().InstallGame(ctx, 0, index, "", apk_path);
  }

  // The context governs only the player lookup; the call on the player itself takes none.
  Result<std::string> MockOnAppCallHost(const Context& ctx, int index, const std::string& connector,
                                        const std::string& func_name,
                                        const std::string& func_params) override {
    ASSIGN_OR_RETURN(std::shared_ptr<emu::Player> p, facade_().GetPlayerByIndex(ctx, index));
    return p->MockOnAppCallHost(connector, func_name, func_params);
  }

 private:
  std::function<emu::EmulatorEngine&()> facade_;
};

}  // namespace

// Whatever the callable refers to must stay valid for as long as the returned view is used.
std::shared_ptr<console::EmulatorEngine> NewConsoleEmulator(
    std::function<android::emulator::EmulatorEngine&()> facade) {
  return std::make_shared<ConsoleEmulator>(std::move(facade));
}

void ConnectConsoleEmulator() {
  console::SetEmulatorEngine(
      NewConsoleEmulator([]() -> emu::EmulatorEngine& { return emu::Engine(); }));
}

}  // namespace lumora::app
