// The game library and cloud-save records in their binary and JSON forms.

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apis/enum.pb.h"
#include "apis/http.pb.h"
#include "apis/lumpc/m/lumpc.pb.h"
#include "apis/lumpc/m/pcsave.pb.h"
#include "schema/codec.h"
#include "schema/composer.h"
#include "schema/testing/json.h"

namespace lumora::schema {
namespace {

namespace pb = google::protobuf;
namespace m = apis::lumpc::m;
using ::testing::HasSubstr;
using testing::Json;

// The stats text after ZeroComposerStats: the four progress records are present and hold zeros
// instead of being null. The raw string pieces join into one object, so the commas at their ends
// are part of the JSON.
constexpr char kZeroStats[] =
    R"({"verify":{"processed":0,"total":0},"download":{"processed":0,"total":0},)"
    R"("install":{"processed":0,"total":0},"dependency":{"processed":0,"total":0},)"
    R"("network_recv_speed_bps":0,"disk_write_speed_bps":0})";

// Builds the expected composer text with zero stats and no error. The names are pasted in without
// escaping, which fits only plain enum names.
std::string ComposerJson(const std::string& action, const std::string& status) {
  return R"({"action":")" + action + R"(","status":")" + status + R"(","stats":)" + kZeroStats +
         R"(,"error":null})";
}

const std::string kZeroComposer = ComposerJson("none", "unknown");

// Every record's fields: JSON key (in the order they are written) and number.
struct RecordLayout {
  const pb::Descriptor* descriptor;
  std::vector<std::pair<std::string, int>> fields;
};

// Pins both halves of the schema: the keys and their order for the JSON form, the numbers for the
// binary form. Renumbering, renaming, reordering or adding a field of a listed record fails here
// until its row is changed as well.
TEST(Records, KeysInDeclarationOrderWithTheirNumbers) {
  // Where the numbers don't rise, a row shows that declaration order wins: in Composer, stats is
  // number 4 and comes before error, which is 3; in APK, md5 is 5 and comes third.
  const RecordLayout layouts[] = {
      {m::Composer::descriptor(), {{"action", 1}, {"status", 2}, {"stats", 4}, {"error", 3}}},
      {m::Composer::Stats::descriptor(),
       {{"verify", 1},
        {"download", 2},
        {"install", 3},
        {"dependency", 4},
        {"network_recv_speed_bps", 100},
        {"disk_write_speed_bps", 101}}},
      {m::Composer::Stats::Progress::descriptor(), {{"processed", 1}, {"total", 2}}},
      {m::Composer::Error::descriptor(),
       {{"code", 1},
        {"reason", 2},
        {"system_error_source", 3},
        {"system_error_code", 4},
        {"system_error_message", 5},
        {"owner_process_names", 6}}},
      {m::Game::descriptor(),
       {{"app_id", 1},
        {"migrate_from_app_id", 2},
        {"pc_game", 20},
        {"android_game", 21},
        {"miniapp_game", 22},
        {"epic_game", 23},
        {"steam_game", 24}}},
      {m::PCGame::descriptor(),
       {{"package_id", 2},
        {"version", 3},
        {"name", 4},
        {"install_disk", 10},
        {"install_folder_name", 11},
        {"meta_version", 12},
        {"managed_install_dir", 13},
        {"mini_handoff_id", 14},
        {"status", 20},
        {"composer", 21},
        {"launch", 30},
        {"launch_options", 31},
        {"launch_options_loaded", 32},
        {"local_install", 40}}},
      {m::PCGame::Launch::descriptor(), {{"entry", 1}, {"args", 2}, {"name", 3}}},
      {m::PCGame::LocalInstall::descriptor(),
       {{"executable_path", 1}, {"provider", 2}, {"provider_game_id", 3}, {"install_dir", 4}}},
      {m::AndroidGame::descriptor(),
       {{"apk_id", 1},
        {"package_name", 2},
        {"installed_apk", 3},
        {"game_name", 4},
        {"version_name", 10},
        {"version_code", 11},
        {"md5", 12},
        {"status", 20},
        {"composer", 21},
        {"emulator_index", 30},
        {"emulator_oaid", 31},
        {"emulator_vdid", 32}}},
      {m::AndroidGame::APK::descriptor(),
       {{"id", 1}, {"apk_hash", 2}, {"md5", 5}, {"version_name", 3}, {"version_code", 4}}},
      {m::MiniappGame::descriptor(), {{"miniapp_id", 1}, {"install_disk", 10}, {"status", 20}}},
      {m::EpicGame::descriptor(), {{"namespace", 1}, {"apps", 2}}},
      {m::EpicGame::AppRef::descriptor(),
       {{"namespace", 1}, {"catalog_item_id", 2}, {"artifact_id", 3}}},
      {m::EpicGame::Progress::descriptor(), {{"percent", 1}, {"cdp_percent", 2}}},
      {m::EpicGame::App::descriptor(), {{"ref", 1}, {"status", 2}, {"progress", 3}}},
      {m::SteamGame::descriptor(),
       {{"steam_app_id", 1}, {"status", 2}, {"progress", 3}, {"install_dir", 4}}},
      {m::SteamGame::Progress::descriptor(),
       {{"downloaded_bytes", 1},
        {"download_total_bytes", 2},
        {"download_percent", 3},
        {"staged_bytes", 4},
        {"stage_total_bytes", 5},
        {"stage_percent", 6},
        {"cdp_percent", 7}}},
      {m::EmulatorEngine::descriptor(),
       {{"status", 1}, {"install_disk", 2}, {"composer", 3}, {"version", 10}, {"new_version", 11}}},
      {m::EmulatorEngine::Version::descriptor(), {{"name", 1}, {"code", 2}}},
      {m::InstantGamesRuntime::descriptor(),
       {{"status", 1}, {"install_disk", 2}, {"composer", 3}, {"version", 10}, {"new_version", 11}}},
      {m::InstantGamesRuntime::Version::descriptor(), {{"name", 1}, {"code", 2}}},
      {m::CustomGameProfile::descriptor(),
       {{"icon_path", 1},
        {"background_image_path", 2},
        {"cover_vertical_image_path", 3},
        {"updated_time", 4},
        {"cover_image_path", 5},
        {"icon_average_color", 6},
        {"background_average_color", 7},
        {"cover_vertical_average_color", 8},
        {"cover_average_color", 9}}},
      {m::PCSaveStatus::descriptor(),
       {{"user_id", 1},
        {"app_id", 2},
        {"operation_id", 3},
        {"stage", 4},
        {"prompt", 5},
        {"result", 6},
        {"phase", 7},
        {"sequence", 8}}},
      {m::PCSavePrompt::descriptor(),
       {{"kind", 1}, {"cloud", 2}, {"local", 3}, {"recovery_failed", 4}}},
      {m::PCSaveResult::descriptor(),
       {{"outcome", 1}, {"allow_launch", 2}, {"decision", 3}, {"reason", 4}, {"message", 5}}},
      {m::PCSaveFileRecord::descriptor(),
       {{"path", 1}, {"hash", 2}, {"size", 3}, {"modified_at", 4}, {"uploaded_at", 5}}},
  };
  for (const RecordLayout& layout : layouts) {
    // New returns a record that the caller owns, hence the unique_ptr. It starts with no field
    // set, so the encoder has to write unset fields too for the row to match.
    std::unique_ptr<pb::Message> record(
        pb::MessageFactory::generated_factory()->GetPrototype(layout.descriptor)->New());
    Result<std::string> text = EncodeJson(*record);
    ASSERT_TRUE(text.has_value()) << layout.descriptor->full_name();
    // ordered_json keeps the keys as they were written; plain nlohmann::json would sort them and
    // hide a wrong order.
    const auto json = nlohmann::ordered_json::parse(*text);
    std::vector<std::pair<std::string, int>> got;
    for (const auto& [key, value] : json.items()) {
      // Looks the key up as a schema field name, so a JSON name that differs from its field name
      // gives -1, a number no row lists, and the comparison fails.
      const pb::FieldDescriptor* field = layout.descriptor->FindFieldByName(key);
      got.emplace_back(key, field != nullptr ? field->number() : -1);
    }
    EXPECT_EQ(got, layout.fields) << layout.descriptor->full_name();
  }
}

// Every enum's values: number and JSON name.
struct EnumTable {
  const pb::EnumDescriptor* descriptor;
  std::vector<std::pair<int, std::string>> values;
};

// Checks the enums in both directions, number to name and name to number, since writing depends on
// one half and reading on the other.
TEST(Records, EnumTables) {
  const EnumTable tables[] = {
      {m::Composer::Action_descriptor(),
       {{0, "none"},
        {10, "install"},
        {11, "update"},
        {12, "verify"},
        {20, "pre_download"},
        {21, "pre_download_update"},
        {22, "pre_download_install"},
        {30, "uninstall"}}},
      {m::Composer::Status_descriptor(),
       {{0, "unknown"},
        {1, "preparing"},
        {2, "doing"},
        {3, "paused"},
        {4, "failed"},
        {5, "completed"}}},
      {m::GameType_descriptor(),
       {{0, "game_type_unknown"},
        {1, "game_type_pc"},
        {2, "game_type_android"},
        {3, "game_type_miniapp"},
        {4, "game_type_cloud"}}},
      {m::Game::Status_descriptor(),
       {{0, "not_installed"}, {1, "ready_to_play"}, {2, "playing"}, {3, "composing"}}},
      {m::PCGame::LocalInstall::Provider_descriptor(),
       {{0, "local_install_provider_unspecified"},
        {1, "local"},
        {2, "steam"},
        {3, "wegame"},
        {4, "epic"}}},
      {m::EpicGame::AppStatus_descriptor(),
       {{0, "epic_app_status_unknown"},
        {1, "epic_app_status_not_installed"},
        {2, "epic_app_status_installed"},
        {3, "epic_app_status_installing"},
        {4, "epic_app_status_paused"},
        {5, "epic_app_status_playing"}}},
      {m::SteamGame::AppStatus_descriptor(),
       {{0, "steam_app_status_unknown"},
        {1, "steam_app_status_not_installed"},
        {2, "steam_app_status_installed"},
        {3, "steam_app_status_installing"},
        {4, "steam_app_status_paused"},
        {5, "steam_app_status_playing"}}},
      {m::EmulatorEngine::Status_descriptor(),
       {{0, "not_installed"}, {1, "ready"}, {2, "composing"}}},
      {m::InstantGamesRuntime::Status_descriptor(),
       {{0, "not_installed"}, {1, "ready"}, {2, "composing"}}},
      {apis::HttpRule::AuthMethod_descriptor(), {{0, "none"}, {1, "user"}}},
      {apis::HttpRule::Pagination_descriptor(), {{0, "none_pagination"}, {1, "page_url"}}},
      {apis::EnumOptions_Json::Marshaler_descriptor(), {{0, "lowercase_key"}, {3, "value"}}},
  };
  for (const EnumTable& table : tables) {
    SCOPED_TRACE(table.descriptor->full_name());
    // Without this count a value added to the schema but not to the row would go unnoticed,
    // because the loop below visits only the listed ones.
    EXPECT_EQ(table.descriptor->value_count(), static_cast<int>(table.values.size()));
    EXPECT_FALSE(EnumWrittenByNumber(*table.descriptor));
    for (const auto& [number, name] : table.values) {
      EXPECT_EQ(EnumJsonName(*table.descriptor, number).value_or("<none>"), name);
      EXPECT_EQ(EnumFromJsonName(*table.descriptor, name), number);
    }
  }
}

// A game part with nothing set but zeroed composer stats, compared as whole text: numbers give 0,
// strings an empty string, unset records and lists null.
TEST(Records, FreshPCPart) {
  m::PCGame pc;
  // mutable_composer creates the composer; without this step it would be null like launch.
  ZeroComposerStats(pc.mutable_composer());
  const std::string json = Json(pc);
  EXPECT_THAT(json, HasSubstr(R"("composer":)" + kZeroComposer + ","));
  EXPECT_EQ(json, std::string(R"({"package_id":0,"version":"","name":"","install_disk":"",)"
                              R"("install_folder_name":"","meta_version":"",)"
                              R"("managed_install_dir":"","mini_handoff_id":"",)"
                              R"("status":"not_installed","composer":)") +
                      kZeroComposer +
                      R"(,"launch":null,"launch_options":null,"launch_options_loaded":false,)"
                      R"("local_install":null})");

  // Completing a task zeroes the stats again.
  m::Composer composer;
  // Gives the stats values that must vanish: 5 and 9 are gone from the expected text, while action
  // and the last status stay as set.
  composer.set_action(m::Composer::INSTALL);
  composer.set_status(m::Composer::DOING);
  composer.mutable_stats()->mutable_download()->set_processed(5);
  composer.mutable_stats()->set_disk_write_speed_bps(9);
  composer.set_status(m::Composer::COMPLETED);
  ZeroComposerStats(&composer);
  EXPECT_EQ(Json(composer), ComposerJson("install", "completed"));
}

TEST(Records, GameParts) {
  m::Game game;
  // 2^64 - 1, the largest uint64, must come out digit for digit and without quotes.
  game.set_app_id(18446744073709551615ULL);
  EXPECT_EQ(Json(game),
            R"({"app_id":18446744073709551615,"migrate_from_app_id":0,"pc_game":null,)"
            R"("android_game":null,"miniapp_game":null,"epic_game":null,"steam_game":null})");

  m::AndroidGame::APK apk;
  apk.set_id(3);
  apk.set_apk_hash("h");
  apk.set_md5("5");
  apk.set_version_name("1.0");
  // 2^53 + 1 is the first whole number a double can't hold; a detour through double would print
  // 9007199254740992.
  apk.set_version_code(9007199254740993ULL);
  EXPECT_EQ(
      Json(apk),
      R"({"id":3,"apk_hash":"h","md5":"5","version_name":"1.0","version_code":9007199254740993})");

  m::AndroidGame android;
  // Both -1 and 0 must appear as numbers; 0 must not turn into null or drop the key.
  android.set_emulator_index(-1);
  EXPECT_THAT(Json(android), HasSubstr(R"("emulator_index":-1,)"));
  android.set_emulator_index(0);
  EXPECT_THAT(Json(android), HasSubstr(R"("emulator_index":0,)"));
  m::AndroidGame read;
  // An Error counts as true when something failed, so ASSERT_FALSE means that reading worked.
  ASSERT_FALSE(DecodeJson(R"({"emulator_index":-1})", &read));
  EXPECT_EQ(read.emulator_index(), -1);
}

// One unlisted number, even inside a nested record, makes EncodeJson return an error instead of
// partial text. The message names just the number, not the field.
TEST(Records, EnumOutsideItsTableFailsTheWholeRecord) {
  struct Case {
    const char* name;
    // Puts the bad number into an otherwise empty game; the casts are needed because no enumerator
    // has that number.
    std::function<void(m::Game&)> set;
    const char* error;
  };
  // 13 and 23 fall into gaps between listed actions (12 to 20, 22 to 30), so a check against the
  // smallest and largest number alone would let them pass. 7 and 5 lie past the end of their enums
  // and -1 before the start.
  const Case cases[] = {
      {"Game.Status 7",
       [](m::Game& g) { g.mutable_pc_game()->set_status(static_cast<m::Game::Status>(7)); },
       "invalid value 7"},
      {"Composer.Action 13",
       [](m::Game& g) {
         g.mutable_pc_game()->mutable_composer()->set_action(static_cast<m::Composer::Action>(13));
       },
       "invalid value 13"},
      {"Composer.Action 23",
       [](m::Game& g) {
         g.mutable_android_game()->mutable_composer()->set_action(
             static_cast<m::Composer::Action>(23));
       },
       "invalid value 23"},
      {"Composer.Status -1",
       [](m::Game& g) {
         g.mutable_android_game()->mutable_composer()->set_status(
             static_cast<m::Composer::Status>(-1));
       },
       "invalid value -1"},
      {"Provider 5",
       [](m::Game& g) {
         g.mutable_pc_game()->mutable_local_install()->set_provider(
             static_cast<m::PCGame::LocalInstall::Provider>(5));
       },
       "invalid value 5"},
  };
  for (const Case& c : cases) {
    m::Game game;
    c.set(game);
    Result<std::string> out = EncodeJson(game);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().message(), c.error) << c.name;
  }

  m::Composer composer;
  // The other side of the rule: listed numbers beyond the gaps, 30 and 22, still get their names.
  composer.set_action(m::Composer::UNINSTALL);
  composer.set_status(m::Composer::FAILED);
  EXPECT_THAT(Json(composer), HasSubstr(R"({"action":"uninstall","status":"failed",)"));
  composer.set_action(m::Composer::PRE_DOWNLOAD_INSTALL);
  EXPECT_THAT(Json(composer), HasSubstr(R"("action":"pre_download_install")"));
}

// Reading tells three inputs apart: a listed name sets the value, a name that isn't listed is
// accepted and leaves zero, and a bare number is an error. Names match by exact case, so
// READY_TO_PLAY counts as not listed.
TEST(Records, EnumNamesRead) {
  struct Case {
    const char* json;
    bool ok;
    int pc_status;
    int provider;
    int action;
  };
  const Case cases[] = {
      {R"({"pc_game":{"status":"ready_to_play"}})", true, 1, 0, 0},
      {R"({"pc_game":{"status":"READY_TO_PLAY"}})", true, 0, 0, 0},
      {R"({"pc_game":{"local_install":{"provider":"epic"}}})", true, 0, 4, 0},
      {R"({"pc_game":{"local_install":{"provider":"Epic"}}})", true, 0, 0, 0},
      {R"({"pc_game":{"composer":{"action":"install"}}})", true, 0, 0, 10},
      {R"({"pc_game":{"composer":{"action":"INSTALL"}}})", true, 0, 0, 0},
      {R"({"pc_game":{"status":1}})", false, 0, 0, 0},
      {R"({"pc_game":{"composer":{"action":10}}})", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    m::Game game;
    Error err = DecodeJson(c.json, &game);
    // err is true on failure, so !err is what compares with ok; the message is printed when the
    // two disagree.
    EXPECT_EQ(!err, c.ok) << c.json << ": " << err.message();
    if (!c.ok) continue;
    // Reading an absent part yields its default record, so a case that sets one field can still
    // compare all three numbers.
    EXPECT_EQ(game.pc_game().status(), c.pc_status) << c.json;
    EXPECT_EQ(game.pc_game().local_install().provider(), c.provider) << c.json;
    EXPECT_EQ(game.pc_game().composer().action(), c.action) << c.json;
  }
  // The provider of user-added games reaches stored JSON and reads back.
  m::PCGame::LocalInstall local;
  local.set_provider(m::PCGame::LocalInstall::EPIC);
  const std::string text = Json(local);
  EXPECT_THAT(text, HasSubstr(R"("provider":"epic")"));
  m::PCGame::LocalInstall back;
  ASSERT_FALSE(DecodeJson(text, &back));
  EXPECT_EQ(back.provider(), m::PCGame::LocalInstall::EPIC);
}

// A game for the round-trip and storage tests, filled with values that are easily lost on the way:
// integers a double can't hold exactly, text that needs escaping, nested records that are set but
// hold only zeros, and lists.
m::Game FullGame() {
  m::Game game;
  game.set_app_id(9007199254740993ULL);
  game.set_migrate_from_app_id(7);
  m::PCGame* pc = game.mutable_pc_game();
  pc->set_package_id(11);
  pc->set_version("1.2.3");
  pc->set_name("Game \"one\"");
  pc->set_install_folder_name("one");
  pc->set_status(m::Game::COMPOSING);
  m::Composer* composer = pc->mutable_composer();
  // Must come before the total is set below, because the call zeroes the stats.
  ZeroComposerStats(composer);
  composer->set_action(m::Composer::UPDATE);
  composer->set_status(m::Composer::FAILED);
  composer->mutable_stats()->mutable_download()->set_total(18446744073709551615ULL);
  composer->mutable_error()->set_code(3001);
  composer->mutable_error()->set_reason("disk full");
  composer->mutable_error()->set_system_error_source("write");
  composer->mutable_error()->set_system_error_code(28);
  composer->mutable_error()->set_system_error_message("No space left on device");
  composer->mutable_error()->add_owner_process_names("game.exe");
  pc->mutable_launch()->set_entry("bin/game");
  // Copied into launch_options next, so the same content passes both as a single record and as a
  // list element.
  pc->mutable_launch()->add_args("-x");
  *pc->add_launch_options() = pc->launch();
  pc->set_launch_options_loaded(true);
  pc->mutable_local_install()->set_provider(m::PCGame::LocalInstall::STEAM);
  pc->mutable_local_install()->set_provider_game_id("570");
  m::AndroidGame* android = game.mutable_android_game();
  android->set_emulator_index(-1);
  android->mutable_installed_apk()->set_md5("abc");
  // The zeroed progress records count as set, so a reader that left them unset would give a record
  // that is not equal.
  ZeroComposerStats(android->mutable_composer());
  game.mutable_miniapp_game()->set_miniapp_id("mini");
  game.mutable_epic_game()->set_namespace_("ns");
  game.mutable_steam_game()->set_steam_app_id(570);
  // Set to 0 on an optional field: only its presence tells it from an untouched one.
  game.mutable_steam_game()->mutable_progress()->set_cdp_percent(0);
  return game;
}

TEST(Records, RoundTrips) {
  const m::Game game = FullGame();
  m::Game from_binary;
  ASSERT_FALSE(DecodeBinary(EncodeBinary(game), &from_binary));
  // Equals also compares presence: an optional 0 or an empty nested record differs from an unset
  // one.
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(game, from_binary));

  m::Game from_json;
  ASSERT_FALSE(DecodeJson(Json(game), &from_json));
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(game, from_json)) << LogText(game) << "\n"
                                                                     << LogText(from_json);
  // Writing what was read must give the same text again, so repeated saving doesn't drift.
  EXPECT_EQ(Json(from_json), Json(game));
}

TEST(Records, StoredFailedTaskAfterRestart) {
  m::Game stored;
  ASSERT_FALSE(DecodeBinary(EncodeBinary(FullGame()), &stored));
  // What loading does to the process names.
  stored.mutable_pc_game()->mutable_composer()->mutable_error()->clear_owner_process_names();
  // FullGame filled the list and the line above cleared it, so it is written as null, the form of
  // an empty list when JsonOptions doesn't ask for [].
  EXPECT_THAT(
      Json(stored.pc_game().composer()),
      HasSubstr(R"("error":{"code":3001,"reason":"disk full","system_error_source":"write",)"
                R"("system_error_code":28,"system_error_message":"No space left on device",)"
                R"("owner_process_names":null})"));
}

// The four bytes added below are the tag, 99 * 8 + 0 = 792, as varint 98 06, and the value 150 as
// varint 96 01. Serialized fields may simply be appended, so the result is still one valid game.
TEST(Records, UnknownFieldsOfAGameSurvive) {
  std::string bytes = EncodeBinary(FullGame());
  // Field 99 (a newer schema's), varint 150.
  bytes += std::string("\x98\x06\x96\x01", 4);
  m::Game game;
  ASSERT_FALSE(DecodeBinary(bytes, &game));
  // Changing a known field makes sure the bytes are written anew from the record and not just
  // handed back as read.
  game.set_migrate_from_app_id(8);
  const std::string again = EncodeBinary(game);
  EXPECT_NE(again.find(std::string("\x98\x06\x96\x01", 4)), std::string::npos);
}

// An optional field has three states to keep apart: unset is null, set to zero is 0, and other
// values print as they are.
TEST(Records, OptionalPercent) {
  m::SteamGame::Progress progress;
  EXPECT_THAT(Json(progress), HasSubstr(R"("cdp_percent":null})"));
  progress.set_cdp_percent(0);
  // The closing brace in the pattern ties the match to the end of the value; without it, 0.5 would
  // match as well.
  EXPECT_THAT(Json(progress), HasSubstr(R"("cdp_percent":0})"));
  m::SteamGame::Progress back;
  ASSERT_FALSE(DecodeBinary(EncodeBinary(progress), &back));
  EXPECT_TRUE(back.has_cdp_percent());
  // back still has the percent from the previous read, so this also shows that DecodeBinary
  // replaces the record instead of merging into it. An empty record serializes to no bytes at all.
  ASSERT_FALSE(DecodeBinary(EncodeBinary(m::SteamGame::Progress()), &back));
  EXPECT_FALSE(back.has_cdp_percent());
  progress.set_download_percent(12.5);
  EXPECT_THAT(Json(progress), HasSubstr(R"("download_percent":12.5,)"));
}

// The two runtimes have the same keys; the emulator engine is checked in full and the other only
// for an unlisted status number.
TEST(Records, Runtimes) {
  m::EmulatorEngine engine;
  ZeroComposerStats(engine.mutable_composer());
  EXPECT_EQ(Json(engine),
            std::string(R"({"status":"not_installed","install_disk":"","composer":)") +
                kZeroComposer + R"(,"version":null,"new_version":null})");
  engine.set_status(m::EmulatorEngine::READY);
  engine.mutable_version()->set_name("5.1");
  engine.mutable_version()->set_code(51);
  // A version that is set turns from null into an object, while new_version stays null.
  EXPECT_THAT(Json(engine), HasSubstr(R"("version":{"name":"5.1","code":51},"new_version":null})"));

  m::InstantGamesRuntime runtime;
  runtime.set_status(static_cast<m::InstantGamesRuntime::Status>(3));
  EXPECT_EQ(EncodeJson(runtime).error().message(), "invalid value 3");
}

// Unset strings come out as empty strings, not null, and the slashes of the path aren't escaped.
// updated_time is set last but is still written fourth, in declaration order.
TEST(Records, CustomGameProfileWithOnlyAnIcon) {
  m::CustomGameProfile profile;
  profile.set_icon_path("file:///data/icon.png");
  profile.set_icon_average_color("#A0B1C2");
  profile.set_updated_time(1700000000);
  EXPECT_EQ(Json(profile),
            R"({"icon_path":"file:///data/icon.png","background_image_path":"",)"
            R"("cover_vertical_image_path":"","updated_time":1700000000,"cover_image_path":"",)"
            R"("icon_average_color":"#A0B1C2","background_average_color":"",)"
            R"("cover_vertical_average_color":"","cover_average_color":""})");
}

// Takes one status from syncing to a choice with a prompt and then adds a result, first with
// default options and then with empty_lists.
TEST(Records, PCSaveStatus) {
  m::PCSaveStatus status;
  status.set_user_id(18446744073709551615ULL);
  status.set_app_id(42);
  status.set_operation_id("op-1");
  status.set_stage("syncing");
  status.set_phase("before_launch");
  status.set_sequence(1);
  EXPECT_EQ(Json(status),
            R"({"user_id":18446744073709551615,"app_id":42,"operation_id":"op-1",)"
            R"("stage":"syncing","prompt":null,"result":null,"phase":"before_launch",)"
            R"("sequence":1})");

  // The producer sets the file lists of every prompt, so they are written in
  // the producer's form: [] when empty.
  JsonOptions produced;
  produced.empty_lists = true;
  // Captures status by reference, so each call encodes what the record holds at that moment. A
  // failure becomes <error>, which none of the patterns matches.
  const auto written = [&] { return EncodeJson(status, produced).value_or("<error>"); };
  status.set_stage("choice");
  // Creates the prompt with both file lists empty, the case in which null and [] differ.
  status.mutable_prompt()->set_kind("recovery");
  EXPECT_THAT(written(), HasSubstr(R"("prompt":{"kind":"recovery","cloud":[],"local":[],)"
                                   R"("recovery_failed":false})"));

  m::PCSavePrompt* prompt = status.mutable_prompt();
  prompt->set_kind("conflict");
  m::PCSaveFileRecord* file = prompt->add_local();
  file->set_path("save/slot1.dat");
  file->set_hash(std::string(64, 'a'));
  // 2^32 - 1, the largest uint32; taken as a signed 32-bit number it would print as -1.
  file->set_size(4294967295U);
  file->set_modified_at(1700000000);
  // One list is filled and the other empty in the same prompt, so [] has to be decided list by
  // list.
  EXPECT_THAT(
      written(),
      HasSubstr(R"("cloud":[],"local":[{"path":"save/slot1.dat","hash":")" + std::string(64, 'a') +
                R"(","size":4294967295,"modified_at":1700000000,"uploaded_at":0}])"));

  // Fields left alone still appear: allow_launch as false, decision and message as empty strings.
  m::PCSaveResult* result = status.mutable_result();
  result->set_outcome("failed");
  result->set_reason("network");
  EXPECT_THAT(written(), HasSubstr(R"("result":{"outcome":"failed","allow_launch":false,)"
                                   R"("decision":"","reason":"network","message":""})"));
}

TEST(Records, FormOfARecord) {
  // The cloud-save records name every form field like its field name.
  m::PCSaveFileRecord file;
  file.set_path("a b");
  file.set_size(3);
  // The space becomes a plus sign. hash, modified_at and uploaded_at hold zero values and are left
  // out, unlike in JSON, where they are written.
  EXPECT_EQ(EncodeForm(file).value(), "path=a+b&size=3");
}

}  // namespace
}  // namespace lumora::schema
