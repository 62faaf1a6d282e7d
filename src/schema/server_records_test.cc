// The records that come from the server or describe the machine: system
// information, client status, PC and Android packages, app cards, remote
// download and the older game records, in their JSON and binary forms.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

#include "apis/lumpc/m/client_status.pb.h"
#include "apis/lumpc/m/lumpc.pb.h"
#include "apis/lumpc/m/pcsave.pb.h"
#include "apis/lumpc/m/system_info.pb.h"
#include "apis/model/app_card.pb.h"
#include "apis/model/download.pb.h"
#include "apis/model/lumpc.pb.h"
#include "apis/model/pc_package.pb.h"
#include "apis/model/pc_remote_download.pb.h"
#include "schema/codec.h"
#include "schema/testing/json.h"

namespace lumora::schema {
namespace {

namespace pb = google::protobuf;
namespace m = apis::lumpc::m;
namespace model = apis::model;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::Json;

// Shorthand for input that is expected to be readable. Tests of input that must fail call
// DecodeJson themselves, because they need the Error.
template <typename T>
T Read(const std::string& json) {
  return testing::FromJson<T>(json);
}

// --- System information and client status ---

TEST(SystemInfoRecord, EveryKeyWrittenAndNoGpusIsNull) {
  // Few fields are set, so the expected text also shows how the untouched ones are written:
  // strings as "" and the empty list as null.
  m::SystemInfo info;
  info.set_hardware_id(std::string(64, 'a'));
  info.set_cpu_cores(8);
  // 16 GiB, that is 16 * 2^30, is more than 32 bits hold and is written as a plain JSON number.
  // The disk size is a text field, so its digits stay in quotes.
  info.set_memory_size(17179869184ULL);
  info.set_disk_total_size("494384795648");
  info.set_network_type("wifi");
  info.set_os_type("darwin");
  // Asking for the mutable message is enough to make it present, so it is written as an object
  // with zero width and height.
  info.mutable_main_screen();
  EXPECT_EQ(Json(info), R"({"hardware_id":")" + std::string(64, 'a') +
                            R"(","system_uuid":"","device_vendor":"","device_model":"",)"
                            R"("cpu_info":"","cpu_cores":8,"gpus":null,"memory_type":"",)"
                            R"("memory_size":17179869184,"disk_total_size":"494384795648",)"
                            R"("motherboard_info":"","network_type":"wifi","os_type":"darwin",)"
                            R"("os_version":"","main_screen":{"width":0,"height":0}})");

  // One entry turns the null into an array, and the entry writes its own empty keys as well.
  m::GPU* gpu = info.add_gpus();
  gpu->set_caption("Apple M2");
  // 2^33 is 8589934592. The ULL suffix matters, since shifting a 32-bit int by 33 is undefined.
  gpu->set_vram_bytes(1ULL << 33);
  EXPECT_THAT(Json(info), HasSubstr(R"("gpus":[{"caption":"Apple M2","model":"","vendor":"",)"
                                    R"("driver_version":"","vram_bytes":8589934592,)"
                                    R"("device_id":""}])"));
}

// Each status is checked in both directions, from number to JSON name and back.
TEST(ClientStatusRecord, StatusByJsonName) {
  struct Case {
    int number;
    const char* json;
  };
  const Case cases[] = {{0, R"({"status":"unknown"})"},
                        {1, R"({"status":"not_installed"})"},
                        {2, R"({"status":"installed"})"},
                        {3, R"({"status":"not_running"})"},
                        {4, R"({"status":"running"})"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    m::ClientStatus status;
    status.set_status(static_cast<m::ClientStatus::Status>(c.number));
    EXPECT_EQ(Json(status), c.json);
    EXPECT_EQ(Read<m::ClientStatus>(c.json).status(), c.number);
  }

  // The value name in capitals is not the JSON name. It reads as UNKNOWN instead of failing, just
  // like any other name that is not known.
  EXPECT_EQ(Read<m::ClientStatus>(R"({"status":"RUNNING"})").status(), m::ClientStatus::UNKNOWN);
  m::ClientStatus status;
  // A number is refused where a name is expected, although 4 is the number of "running".
  EXPECT_TRUE(DecodeJson(R"({"status":4})", &status));
  // 9 has no JSON name, so writing fails instead of putting out a bare number.
  status.set_status(static_cast<m::ClientStatus::Status>(9));
  Result<std::string> out = EncodeJson(status);
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(out.error().message(), HasSubstr("invalid value 9"));
}

// --- PC packages ---

constexpr char kPackageWithoutParams[] = R"({
  "id": 3141, "version": "1.2.0", "size": 100, "uncompressed_size": 250,
  "install_path": "StarGame",
  "launch_config": [null, {"name": "Play", "file_path": "bin/game", "launch_args": ["-w"]}],
  "dependency": [{"dependency_type": "common", "name": "vcredist",
                  "download": {"name": "vc.exe", "size": 7, "md5": "ab", "download_url": "u"}}],
  "installParam": {"encryption_key": "k"}
})";

// The input spells the key "installParam", which lacks the underscore of install_param. It is
// skipped as unknown, and its encryption_key is dropped with it.
TEST(PcPackageRecord, WithoutInstallParamsEveryParameterIsEmpty) {
  model::PcPackageV2 package = Read<model::PcPackageV2>(kPackageWithoutParams);
  EXPECT_EQ(package.id(), 3141u);
  EXPECT_EQ(package.install_path(), "StarGame");
  // A lower-camel key is not a field name: the parameters stay absent.
  EXPECT_FALSE(package.has_install_param());
  // The getter of an absent message returns a default instance, so the fields can be read without
  // a presence check. They can't tell absent from empty; has_install_param() does that.
  const model::PcPackageManifestInstallParam& params = package.install_param();
  EXPECT_EQ(params.encryption_key(), "");
  EXPECT_EQ(params.manifest_id(), "");
  EXPECT_EQ(params.target_manifest_id(), "");
  EXPECT_EQ(params.download_host(), "");
  // A null launch option stays in the list as an empty entry, in its place.
  ASSERT_EQ(package.launch_config_size(), 2);
  // An empty log text shows that no field of the entry is set. Keeping the entry means that
  // positions in the list still match those the server sent.
  EXPECT_EQ(LogText(package.launch_config(0)), "");
  EXPECT_EQ(package.launch_config(1).file_path(), "bin/game");
  EXPECT_THAT(package.launch_config(1).launch_args(), ::testing::ElementsAre("-w"));
  ASSERT_EQ(package.dependency_size(), 1);
  EXPECT_EQ(package.dependency(0).download().md5(), "ab");
}

// Two misspelt keys are told apart here: "targetManifestId" lacks the underscores and is ignored,
// while "APP_TITLE" differs in case alone and is accepted.
TEST(PcPackageRecord, InstallParamsKeyedByFieldNamesOnly) {
  model::PcPackageV2 package = Read<model::PcPackageV2>(R"({"install_param": {
      "app_id": 7, "targetManifestId": "camel", "manifest_id": "m1",
      "encryption_key": "short-key", "download_host": "https://cdn.example.test",
      "download_query": "auth=secret-token", "disable_patch": true, "APP_TITLE": "Star"}})");
  ASSERT_TRUE(package.has_install_param());
  const model::PcPackageManifestInstallParam& params = package.install_param();
  EXPECT_EQ(params.target_manifest_id(), "");
  EXPECT_EQ(params.manifest_id(), "m1");
  // A key of any length is carried as it came.
  EXPECT_EQ(params.encryption_key(), "short-key");
  EXPECT_TRUE(params.disable_patch());
  // Keys match ignoring letter case.
  EXPECT_EQ(params.app_title(), "Star");

  // Content keys and access tokens never reach a log.
  std::string log = LogText(package);
  // The manifest id must appear, which proves that the parameters are in the log text at all.
  // Without this line the two checks below would pass on an empty string.
  EXPECT_THAT(log, HasSubstr("m1"));
  EXPECT_THAT(log, Not(HasSubstr("short-key")));
  EXPECT_THAT(log, Not(HasSubstr("secret-token")));
}

// This enum travels by number, so its rules are the reverse of those for the client status: the
// number reads and the name fails.
TEST(PcPackageRecord, OlderInstallTypeIsANumber) {
  EXPECT_EQ(Read<model::PcPackage>(R"({"install_type":2})").install_type(),
            model::INSTALL_TYPE_MERGE);
  // The number is kept as it came, so 7 stays 7 and is not turned into 0.
  EXPECT_EQ(Read<model::PcPackage>(R"({"install_type":7})").install_type(), 7);
  model::PcPackage package;
  EXPECT_TRUE(DecodeJson(R"({"install_type":"install_type_merge"})", &package));
  // size was not in the input but is written as 0, while the record's other unset fields leave no
  // key.
  EXPECT_EQ(Json(Read<model::PcPackage>(R"({"id":1,"install_type":2})")),
            R"({"id":1,"size":0,"install_type":2})");
}

// --- Android packages ---

TEST(AndroidPackageRecords, OmitEmptyAndParamsAlwaysWritten) {
  // "apkPatch" has no underscore and so matches no field, which is why nothing of it is written
  // back. The md5 keeps its spaces and capitals: reading does not normalise it, so whoever
  // compares it has to.
  model::Apk apk = Read<model::Apk>(R"({"md5":" ABCD ","size":12,"apkPatch":{}})");
  EXPECT_EQ(apk.md5(), " ABCD ");
  EXPECT_EQ(Json(apk), R"({"size":12,"md5":" ABCD "})");
  // Which empty fields are written depends on the record: Patch leaves out all of them,
  // EmulatorInstallParam writes all three, and Download writes is_force alone.
  EXPECT_EQ(Json(model::Patch()), "{}");
  EXPECT_EQ(Json(model::EmulatorInstallParam()), R"({"title":"","identifier":"","icon":""})");
  EXPECT_EQ(Json(model::Download()), R"({"is_force":false})");
}

// --- App cards ---

TEST(AppCardRecord, CardWithOnlyIdAndTitleWritesEveryKey) {
  // "coverVertical" is ignored for its missing underscore, so cover_vertical is written as null.
  // The expected text lists every key of an almost empty card: messages and lists as null, numbers
  // as 0, texts as "".
  model::ConsoleGameCard card = Read<model::ConsoleGameCard>(
      R"({"id":1001,"title":"Star","coverVertical":{"url":"ignored"}})");
  EXPECT_EQ(Json(card),
            R"({"id":1001,"cover":null,"title":"Star","score":"","developers":null,)"
            R"("logo":null,"rec_text":"","library_banner":null,"hints":null,"icon":null,)"
            R"("banner":null,"can_view":false,"redirect_to_app_id":0,"flag":0,)"
            R"("cover_vertical":null,"is_deleted":false,"library_hero":null,)"
            R"("supported_platforms":null,"title_labels_v2":null})");
}

// 9007199254740993 is 2^53 + 1, the first whole number that a double can't hold; passing through
// one would give 9007199254740992. The redirect id is 2^64 - 1, the largest unsigned 64-bit value.
TEST(AppCardRecord, LargeIdsKeepEveryDigit) {
  const std::string json =
      R"({"id":9007199254740993,"redirect_to_app_id":18446744073709551615,)"
      R"("developers":[{"id":9007199254740995,"avatar":{"original_size":9007199254740997}}]})";
  model::ConsoleGameCard card = Read<model::ConsoleGameCard>(json);
  EXPECT_EQ(card.id(), 9007199254740993ULL);
  EXPECT_EQ(card.redirect_to_app_id(), 18446744073709551615ULL);
  std::string out = Json(card);
  // Each text includes the key and the character after the number, so a value with extra digits
  // can't match by its beginning.
  for (const char* digits :
       {R"("id":9007199254740993,)", R"("redirect_to_app_id":18446744073709551615,)",
        R"("id":9007199254740995,)", R"("original_size":9007199254740997})"}) {
    EXPECT_THAT(out, HasSubstr(digits));
  }
}

// Wrong types are not converted: a quoted number, a negative or fractional id and a quoted true
// all fail. The last two rows are one past a limit: 2147483648 is 2^31, too large for a signed
// 32-bit field, and 4294967296 is 2^32, too large for an unsigned one.
TEST(AppCardRecord, WrongJsonTypesFailWithTheFieldNamed) {
  struct Case {
    const char* json;
    const char* field;
  };
  const Case cases[] = {
      {R"({"id":"1001"})", "id"},
      {R"({"id":-1})", "id"},
      {R"({"id":1.5})", "id"},
      {R"({"title":5})", "title"},
      {R"({"can_view":"true"})", "can_view"},
      {R"({"cover":"https://img"})", "cover"},
      {R"({"hints":"one"})", "hints"},
      {R"({"flag":2147483648})", "flag"},
      {R"({"cover":{"width":4294967296}})", "width"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    model::ConsoleGameCard card;
    Error err = DecodeJson(c.json, &card);
    ASSERT_TRUE(err);
    // The message names the innermost field: for the bad width inside cover it contains "field
    // width".
    EXPECT_THAT(err.message(), HasSubstr(std::string("field ") + c.field));
  }
}

// Pins the field number in the binary form, which the JSON tests can't see. Changing the number
// would make binary records written earlier unreadable for this field.
TEST(AppCardRecord, TitleLabelsTravelAsField44) {
  model::ConsoleGameCard card;
  card.add_title_labels_v2()->set_label("new");
  std::string binary = EncodeBinary(card);
  ASSERT_GE(binary.size(), 2u);
  // Tag of field 44, length-delimited: (44 << 3) | 2 as a varint.
  EXPECT_EQ(static_cast<unsigned char>(binary[0]), 0xE2);
  // The tag is 44 * 8 + 2 = 354. Its low seven bits are 98 (0x62), sent first with the
  // continuation bit as 0xE2; the rest, 354 >> 7, is 2. The casts matter because char may be
  // signed, and 0xE2 would then compare as a negative number.
  EXPECT_EQ(static_cast<unsigned char>(binary[1]), 0x02);
  model::ConsoleGameCard back;
  ASSERT_FALSE(DecodeBinary(binary, &back));
  EXPECT_EQ(back.title_labels_v2(0).label(), "new");
}

// --- Remote download ---

TEST(RemoteDownloadRecords, ZeroIdsThatAreOmittedWhenEmpty) {
  // task_id is the one key missing from the output, as it is left out while 0. The other empty
  // fields of the device are written.
  model::PcRemoteDownloadInstallDevice device;
  device.set_id("dev-1");
  EXPECT_EQ(Json(device), R"({"id":"dev-1","name":"","drives":null,"is_disabled":false,)"
                          R"("disable_reason":"","message":""})");
  // Once it is not 0 the key appears, as the last one in the object.
  device.set_task_id(7);
  EXPECT_THAT(Json(device), HasSubstr(R"("message":"","task_id":7})"));

  // The Steam data leaves out everything that is empty, while the task data writes app_id and
  // target even then.
  EXPECT_EQ(Json(model::PcRemoteDownloadSteamData()), "{}");
  model::PcRemoteDownloadTaskData game;
  EXPECT_EQ(Json(game), R"({"app_id":0,"target":null})");
}

// Keys are matched without regard to case, but enum names are not: "steam" is known and "Steam"
// reads as 0. Empty text and null read as 0 too, without an error.
TEST(RemoteDownloadRecords, EnumsByExactJsonName) {
  struct Case {
    const char* json;
    int type;
  };
  const Case cases[] = {{R"({"type":"steam"})", model::PC_REMOTE_DOWNLOAD_TYPE_STEAM},
                        {R"({"type":"pc"})", model::PC_REMOTE_DOWNLOAD_TYPE_PC},
                        {R"({"type":"Steam"})", 0},
                        {R"({"type":""})", 0},
                        {R"({"type":null})", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(Read<model::PcRemoteDownloadTask>(c.json).type(), c.type);
  }
  model::PcRemoteDownloadTask task;
  // A number fails even though this enum has names for small numbers; it must come as text.
  EXPECT_TRUE(DecodeJson(R"({"type":1})", &task));

  model::PcRemoteDownloadPlatformState state;
  // Both enums are written by their JSON names, which are shorter than the constants, and the two
  // unset accounts appear as null.
  state.set_type(model::PC_REMOTE_DOWNLOAD_TYPE_EPIC);
  state.set_status(model::PC_REMOTE_DOWNLOAD_PLATFORM_STATUS_RUNNING_WITH_CDP);
  EXPECT_EQ(Json(state), R"({"type":"epic","status":"running_with_cdp",)"
                         R"("steam_account":null,"epic_account":null})");

  // 5 is not a declared type. Its value name falls back to the digits, which suits a log, but
  // encoding refuses it.
  state.set_type(static_cast<model::PcRemoteDownloadType>(5));
  EXPECT_EQ(EnumValueName(*model::PcRemoteDownloadType_descriptor(), 5), "5");
  Result<std::string> out = EncodeJson(state);
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(out.error().message(), HasSubstr("invalid value 5"));
}

// The output is fuller than the input: pc_name, result and the two missing epic ids are added as
// empty values. The accessor is namespace_ because namespace is a C++ keyword, while the JSON key
// stays "namespace".
TEST(RemoteDownloadRecords, TaskWithStatusAndTimes) {
  model::PcRemoteDownloadTask task = Read<model::PcRemoteDownloadTask>(
      R"({"id":12,"device_id":"d","type":"pc","status":"pre_downloaded",)"
      R"("game":{"app_id":5,"target":{"drive_key":"root"},"epic":{"namespace":"ns"}},)"
      R"("created_time":1700000000,"edited_time":1700000060})");
  EXPECT_EQ(task.status(), model::PC_REMOTE_DOWNLOAD_STATUS_PRE_DOWNLOADED);
  EXPECT_EQ(task.game().epic().namespace_(), "ns");
  EXPECT_EQ(Json(task),
            R"({"id":12,"device_id":"d","pc_name":"","type":"pc","status":"pre_downloaded",)"
            R"("game":{"app_id":5,"target":{"drive_key":"root"},)"
            R"("epic":{"namespace":"ns","catalog_item_id":"","artifact_id":""}},)"
            R"("result":null,"created_time":1700000000,"edited_time":1700000060})");
}

TEST(RemoteDownloadRecords, ViewSkipsFieldSixAndKeepsItAsUnknown) {
  model::PcRemoteDownloadTaskView view;
  // The tag is (7 << 3) | 0 = 56, or 0x38, and the value 40 is 0x28. Fields that are not set take
  // no bytes, so two bytes are the whole record.
  view.set_progress_percent(40);
  // Field 7, varint.
  EXPECT_EQ(EncodeBinary(view), std::string("\x38\x28", 2));

  // Field 6 (varint 9) then field 7 (40): 6 stays unknown and is written back,
  // after the known fields.
  model::PcRemoteDownloadTaskView read;
  // 0x30 is the tag of field 6: (6 << 3) | 0 = 48. A record that carries this field must still be
  // readable.
  ASSERT_FALSE(DecodeBinary(std::string("\x30\x09\x38\x28", 4), &read));
  EXPECT_EQ(read.progress_percent(), 40u);
  // The two fields come back in the other order, so a record that was read and written again holds
  // the same data but need not be equal byte for byte.
  EXPECT_EQ(EncodeBinary(read), std::string("\x38\x28\x30\x09", 4));
}

TEST(RemoteDownloadRecords, ButtonProgressKeepsPresence) {
  // progress tells "not set" from 0: the key is missing at first and is written as 0 after
  // set_progress(0). Code that reads it has to ask has_progress(), since progress() gives 0 in
  // both cases.
  model::PcRemoteDownloadTaskButton button;
  EXPECT_EQ(Json(button), R"({"text":"","action":"","uri":""})");
  button.set_progress(0);
  EXPECT_EQ(Json(button), R"({"text":"","progress":0,"action":"","uri":""})");
  EXPECT_FALSE(Read<model::PcRemoteDownloadTaskButton>(R"({"text":"go"})").has_progress());
  EXPECT_TRUE(Read<model::PcRemoteDownloadTaskButton>(R"({"progress":0})").has_progress());

  // An absent button leaves no key at all, not even a null.
  model::PcRemoteDownloadTaskView view;
  EXPECT_THAT(Json(view), Not(HasSubstr("button")));
}

// --- Older game records ---

TEST(LegacyGameRecords, EnumsMatchTheGameLibrary) {
  // Each pair holds the older enum first and the game library's second. They are compared by
  // position, so names, numbers and declaration order all have to agree; a value added to one must
  // be added to the other at the same place.
  const std::pair<const pb::EnumDescriptor*, const pb::EnumDescriptor*> pairs[] = {
      {model::Game::Status_descriptor(), m::Game::Status_descriptor()},
      {model::Composer::Action_descriptor(), m::Composer::Action_descriptor()},
      {model::Composer::Status_descriptor(), m::Composer::Status_descriptor()},
  };
  for (const auto& [legacy, current] : pairs) {
    SCOPED_TRACE(legacy->full_name());
    // The loop runs to the older enum's count but also indexes the newer one, so unequal counts
    // must stop the test first.
    ASSERT_EQ(legacy->value_count(), current->value_count());
    for (int i = 0; i < legacy->value_count(); ++i) {
      EXPECT_EQ(legacy->value(i)->name(), current->value(i)->name());
      EXPECT_EQ(legacy->value(i)->number(), current->value(i)->number());
    }
  }
}

// The schema files of game records import what they say: the game library
// the annotations (setting none of them), the older one the PC packages, the
// PC save records nothing.
TEST(LegacyGameRecords, SchemaFilesImportTheirNeighbours) {
  // Collects the direct imports of a schema file, not those that its imports bring in.
  const auto imports = [](const pb::FileDescriptor* file) {
    std::vector<std::string> names;
    for (int i = 0; i < file->dependency_count(); ++i) names.push_back(file->dependency(i)->name());
    return names;
  };
  // Contains allows further imports beside the named one, while IsEmpty on the last line fails as
  // soon as the PC save schema imports anything.
  EXPECT_THAT(imports(m::Game::descriptor()->file()), Contains("apis/annotations.proto"));
  EXPECT_THAT(imports(model::Game::descriptor()->file()), Contains("apis/model/pc_package.proto"));
  EXPECT_THAT(imports(m::PCSaveStatus::descriptor()->file()), ::testing::IsEmpty());
}

}  // namespace
}  // namespace lumora::schema
