/*
 * Exercises the push-command receiver by direct calls and over its HTTP route, judging it by the
 * returned error and by the telemetry event it leaves. The fixture supplies the local device id
 * from a member, so a test changes the id by assigning to device_. LastCommandEvent fetches the
 * newest matching event and Get reads one typed field from it, so a command has to run before its
 * event is read.
 */
#include "self_update/pc_remote_download/pc_remote_download.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "apis/model/pc_remote_download.pb.h"
#include "core/ipc/ipc.h"
#include "core/ipc/ipc_name.h"
#include "core/netx/listener.h"
#include "testing/subprocess/subprocess.h"
#include "testing/uds_http/uds_http.h"
#include "track/track/track.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::self_update::pc_remote_download {
namespace {

using nlohmann::json;

// The newest "pcRemoteDownloadCommand" event offered.
track::Fields LastCommandEvent() {
  const std::vector<track::APMEvent> events = track::RecentAPMEvents();
  // Walks backwards, taking the list as oldest first, so the first match is the latest command.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->name == "pcRemoteDownloadCommand") return it->fields;
  }
  return {};
}

// A missing key and a value of another type both give T{}, so an expected false or "" also holds
// when the field is absent.
template <typename T>
T Get(const track::Fields& f, const std::string& key) {
  auto it = f.find(key);
  if (it == f.end() || !std::holds_alternative<T>(it->second)) return T{};
  return std::get<T>(it->second);
}

class RemoteDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda captures this and reads device_ at each call, so later assignments take effect at
    // once. TearDown has to remove it before the fixture is destroyed.
    testing::SetLocalDeviceID([this] { return device_; });
  }
  void TearDown() override { testing::SetLocalDeviceID(nullptr); }
  std::string device_ = "dev-1";
};

TEST_F(RemoteDownloadTest, MissingTaskIDIsReportedAndRefused) {
  Result<bool> r = HandlePushCommand(Context(), 0, "dev-1", 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrMissingTaskID));
  EXPECT_EQ(r.error().message(), "remote download command is missing task id");
  const track::Fields f = LastCommandEvent();
  EXPECT_EQ(Get<std::string>(f, "result"), "invalid_task_id");
  EXPECT_EQ(Get<std::string>(f, "task_id"), "0");
  EXPECT_EQ(Get<std::string>(f, "command_name"), "new_task");
  EXPECT_EQ(Get<std::int64_t>(f, "command"), 1);
  // Presence is checked separately, because Get returns false for a missing field too.
  EXPECT_TRUE(f.count("worker_available"));
  EXPECT_FALSE(Get<bool>(f, "worker_available"));
}

TEST_F(RemoteDownloadTest, EveryOtherCommandFindsNoWorker) {
  // The padded id shows that trimming happens before the match, and 7 takes the "unsupported:"
  // branch of CommandName.
  Result<bool> r = HandlePushCommand(Context(), 42, "  dev-1 ", 7);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "remote download worker is unavailable");
  track::Fields f = LastCommandEvent();
  EXPECT_EQ(Get<std::string>(f, "result"), "worker_unavailable");
  EXPECT_EQ(Get<std::string>(f, "task_id"), "42");
  EXPECT_EQ(Get<std::string>(f, "command_name"), "unsupported:7");
  EXPECT_EQ(Get<std::string>(f, "target_device_id"), "dev-1");
  EXPECT_TRUE(Get<bool>(f, "device_match"));
  EXPECT_TRUE(Get<bool>(f, "local_device_present"));

  // Local and target ids are now both empty: equal strings, yet no match may be reported.
  device_ = "";
  (void)HandlePushCommand(Context(), 42, "", 1);
  f = LastCommandEvent();
  EXPECT_FALSE(Get<bool>(f, "device_match"));
  EXPECT_FALSE(Get<bool>(f, "local_device_present"));
  // The local id is trimmed as well, so the event carries "dev-2".
  device_ = " dev-2 ";
  (void)HandlePushCommand(Context(), 42, "dev-1", 1);
  EXPECT_FALSE(Get<bool>(LastCommandEvent(), "device_match"));
  EXPECT_EQ(Get<std::string>(LastCommandEvent(), "local_device_id"), "dev-2");
}

TEST_F(RemoteDownloadTest, StatusIsEmptyAndRecordedTasksChangeNothing) {
  // Read before the snapshot is made, which gives a lower bound for refreshed_at_unix_ms.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  apis::model::PcRemoteDownloadTask task;
  task.set_id(9);
  RecordInitiatedTask(&task);
  RecordInitiatedTask(nullptr);
  // Parsed into plain json, which sorts its keys, so this test covers content and not key order.
  const json j = json::parse(StatusJSON(GetStatus()));
  EXPECT_EQ(j["available"], false);
  EXPECT_FALSE(j.contains("started_at_unix_ms"));
  EXPECT_EQ(j["session"], json({{"authenticated", false}}));
  EXPECT_EQ(j["tasks"], json::array());
  EXPECT_EQ(j["events"], json::array());
  EXPECT_GE(j["refreshed_at_unix_ms"].get<std::int64_t>(), before);
  const json& d = j["device"];
  EXPECT_EQ(d["registered"], false);
  EXPECT_TRUE(d["drives"].is_null());
  EXPECT_TRUE(d["last_sent_report"]["platforms"].is_null());
  EXPECT_TRUE(d["last_sent_request"]["device"]["steam_drives"].is_null());
  EXPECT_FALSE(d.contains("pc_name"));
  // Comparing the whole object also proves that the zero times, the empty last_error and
  // next_poll_after_sec left no keys behind.
  EXPECT_EQ(j["poll"], json({{"sent_device", false},
                             {"last_request_was_full", false},
                             {"pending_task_ids", nullptr}}));
}

TEST_F(RemoteDownloadTest, TheUserInterfaceRouteAnswersTheReceiversError) {
  subprocess::TempDir dir;
  // Set ahead of Listen and SocketPath, so that the socket is created and looked up in the
  // temporary directory.
  core::ipc::SetSocketDir(dir.path());
  auto listener = core::ipc::Listen(core::ipc::kLumPC_HTTP);
  ASSERT_TRUE(listener.has_value());
  const std::string sock = core::ipc::SocketPath(core::ipc::kLumPC_HTTP);
  // An Error tests true when it holds a failure, so false means the service was installed.
  ASSERT_FALSE(Install());
  auto server = ui_api::lumpc_http::New();
  // The listener moves into the closure, and mutable lets the body move it on to Serve. The server
  // is captured by reference, so the thread must be joined before this scope ends.
  std::thread serving([&, l = core::netx::FromIPC(std::move(*listener))]() mutable {
    (void)server->Serve(std::move(l));
  });
  uds_http::Reply r = uds_http::Call(sock, "POST", "/remote-download/handle-push-command",
                                     R"({"task_id":5,"device_id":" dev-1","command":1})",
                                     {{"Content-Type", "application/json"}});
  json j = json::parse(r.body, nullptr, false);
  EXPECT_EQ(j["error_message"], "remote download worker is unavailable") << r.body;
  EXPECT_EQ(Get<std::string>(LastCommandEvent(), "result"), "worker_unavailable");
  EXPECT_TRUE(Get<bool>(LastCommandEvent(), "device_match"));

  // Without task_id in the body the protobuf field reads as 0, which leads to the missing-id
  // error.
  r = uds_http::Call(sock, "POST", "/remote-download/handle-push-command",
                     R"({"device_id":"dev-1","command":1})",
                     {{"Content-Type", "application/json"}});
  j = json::parse(r.body, nullptr, false);
  EXPECT_EQ(j["error_message"], "remote download command is missing task id") << r.body;

  (void)server->Close();
  // Joined after Close, since the thread ends only when Serve returns; destroying a thread that is
  // still joinable would terminate the process.
  serving.join();
  (void)ui_api::lumpc_http::SetServiceImpl("apis.lumpc.remote_download.RemoteDownload", nullptr);
}

}  // namespace
}  // namespace lumora::self_update::pc_remote_download
