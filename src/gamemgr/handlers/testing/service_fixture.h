// Test-only: the user-interface server of this process on a real socket below
// a fresh folder, with the Gamemgr handler object installed, for tests of the
// routes without a manager behind them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "core/logging/logging.h"
#include "core/tasks/tasks.h"
#include "gamemgr/handlers/handlers.h"
#include "testing/db_fixture/db_fixture.h"
#include "testing/ui_routes/ui_routes.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::gamemgr::handlers::testing {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::Global().SetLevel(logging::Level::kError);
    ASSERT_FALSE(dir_.Path().empty());
    ASSERT_FALSE(ui_.Open(dir_.Path()));
    sock_ = ui_.HTTPPath();
    ASSERT_FALSE(Install());
  }
  void TearDown() override {
    ui_.Close();
    EXPECT_TRUE(tasks::WaitForIdle(std::chrono::seconds(60)));
    (void)ui_api::lumpc_http::SetServiceImpl(kServiceName, nullptr);
  }
  // A route's reply envelope (status 200 and a JSON object expected).
  nlohmann::json Call(const std::string& verb, const std::string& target,
                      const std::string& body = "") {
    return ui_routes::CallUI(sock_, verb, target, body);
  }

  db_fixture::TempDir dir_{"gamemgr_service_test"};
  std::string sock_;
  ui_routes::UISockets ui_;
};

}  // namespace lumora::gamemgr::handlers::testing
