/*
 * Checks what a logged failure reveals and what it must leave out: the error's class and fixed
 * detail appear, the user's paths do not. Most tests capture the "pcsave" records in memory and
 * flatten the single expected record with `FieldsOf`; one writes through the real directory writer
 * and reads the file back. The rest cover the table of kinds, the logger bound into a context and
 * the manifest fingerprint. The package logger and the global output are shared by the whole
 * process, so the order of set-up and the restoring of the output matter.
 */
#include "pcsave/pcsave/log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "core/logging_sinks/dir_writer.h"
#include "pcsave/pcsave/paths.h"
#include "pcsave/pcsave/scan.h"
#include "pcsave/pcsave/test_tree.h"
#include "pcsave/pcsave/transfer.h"
#include "server_api/server_api/server_error.h"
#include "settings/settings/account_session.h"
#include "testing/log_capture/log_capture.h"

namespace lumora::pcsave {
namespace {

// The package logger keeps the level that the process had when it was first
// used, and the platform stand-in of other tests here quiets the process
// (level error) for good: make it before any test, at the default level.
class PackageLoggerFirst : public ::testing::Environment {
 public:
  void SetUp() override { (void)PackageLogger(); }
};
// The initialiser registers the environment before main, and gtest runs its `SetUp` ahead of the
// first test. Gtest takes ownership of the object, hence the plain new; the pointer itself is not
// read.
[[maybe_unused]] const ::testing::Environment* const kPackageLoggerFirst =
    ::testing::AddGlobalTestEnvironment(new PackageLoggerFirst);

// The fields of the one record the capture holds, as texts.
std::map<std::string, std::string> FieldsOf(const log_capture::CaptureWriter& w) {
  // EXPECT is used because the function returns a value; the early return on an empty list then
  // guards the indexing. Each test that calls this also checks the warning level and that no error
  // is attached.
  const auto records = w.Records();
  EXPECT_EQ(records.size(), 1u);
  std::map<std::string, std::string> out;
  if (records.empty()) return out;
  EXPECT_EQ(records[0].level, logging::Level::kWarn);
  EXPECT_FALSE(records[0].error);
  for (const auto& [k, v] : records[0].fields) {
    // Signed and unsigned numbers and booleans all become text, so a test can compare with "403"
    // or "true" without knowing which type the field was stored as.
    if (const auto* s = std::get_if<std::string>(&v)) {
      out[k] = *s;
    } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
      out[k] = std::to_string(*i);
    } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
      out[k] = std::to_string(*u);
    } else if (const auto* b = std::get_if<bool>(&v)) {
      out[k] = *b ? "true" : "false";
    } else {
      out[k] = "?";
    }
  }
  return out;
}

TEST(LogFailure, LinkErrorWritesKindAndDetailOnly) {
  test::TempTree tree;
  tree.Mkdir("game/saves");
  tree.Write("secret-place/x", "x");
  // The link sits in the save directory and points to a file outside it, which makes the scan fail
  // with an error that has a detail text.
  std::filesystem::create_symlink(tree.path("secret-place/x"), tree.path("game/saves/s.sav"));
  Cfg cfg;
  cfg.SubDir = "saves";
  cfg.Pattern = "*";
  auto scanned = Scan(Context::Background(), tree.path("game"), cfg);
  ASSERT_FALSE(scanned);
  // The caller adds the directory to the text, as callers do.
  const Error err = errors::Wrapf(scanned.error(), "scan {}", tree.path("game"));
  // Proves that the path really is in the error's text; otherwise the search at the end of the
  // test would pass without showing anything.
  ASSERT_NE(err.message().find(tree.path()), std::string::npos);

  // The capture starts after the scan, so the single record that `FieldsOf` expects is the one
  // from `LogFailure`.
  log_capture::ScopedCapture log("pcsave");
  LogFailure(PackageLogger(), "scan failed", err, {{"sync_id", logging::MakeValue("s1")}});
  auto fields = FieldsOf(log.writer());
  EXPECT_EQ(fields["error_kind"], "invalid_path");
  EXPECT_EQ(fields["detail"], "save tree contains a link");
  EXPECT_EQ(fields["sync_id"], "s1");
  EXPECT_FALSE(fields["error_type"].empty());
  // Uses count, because indexing the map would insert the missing key.
  EXPECT_EQ(fields.count("os_error_code"), 0u);
  for (const auto& [k, v] : fields) EXPECT_EQ(v.find(tree.path()), std::string::npos) << k;
}

TEST(LogFailure, FixturePathsNeverReachMainLog) {
  test::TempTree tree;
  const std::string main_log = tree.path("logs/main.log");
  const std::string secret = tree.path("home/player/My Saves/slot.sav");
  {
    auto writer = core::logging_sinks::NewDirWriter(main_log);
    // The global output is saved and put back before the flush is asserted, so a failed flush does
    // not leave later tests writing into this temporary tree.
    const auto saved = logging::Global().Output();
    logging::Global().SetOutput(writer);
    // A logger of the run's own at DEBUG, as a sync run hands one down: the
    // package logger's level is whatever an earlier test of this process
    // left it at (ERROR writes none of these records).
    const logging::Logger run = PackageLogger().Clone();
    run.SetLevel(logging::Level::kDebug);
    const Error link =
        errors::Wrapf(WithDetail(ErrInvalidPath, "save tree contains a link"), "scan {}", secret);
    LogFailure(run, "scan failed", link);
    // The path is part of this error too, but its errno is enough to classify it as "not_found".
    LogFailure(run, "read failed", errors::PathErrorFromErrno("open", secret, ENOENT));
    logging::Global().SetOutput(saved);
    // The records must be on disk before the file is read back below.
    ASSERT_FALSE(writer->Flush());
  }
  const std::string text = test::ReadFile(main_log);
  // An empty file would pass every search for a forbidden text, so it is ruled out first.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  // Looks for a part of the path as well, which would catch a shortened or re-escaped form that
  // the full path misses.
  EXPECT_EQ(text.find("My Saves"), std::string::npos) << text;
  EXPECT_EQ(text.find(tree.path()), std::string::npos) << text;
  std::istringstream lines(text);
  std::string line;
  // The log holds one JSON object per line, so each line is parsed on its own.
  std::vector<nlohmann::json> records;
  while (std::getline(lines, line)) records.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["fields"]["error_kind"], "invalid_path");
  EXPECT_EQ(records[0]["fields"]["detail"], "save tree contains a link");
  EXPECT_FALSE(records[0].contains("error"));
  EXPECT_EQ(records[1]["fields"]["error_kind"], "not_found");
  // The number is stored as text in the file: with ENOENT equal to 2, as on Linux, the field reads
  // "2".
  EXPECT_EQ(records[1]["fields"]["os_error_code"], std::to_string(ENOENT));
  EXPECT_FALSE(records[1]["fields"].contains("detail"));
}

TEST(LogFailure, Kinds) {
  // The rows mix bare sentinels with wrapped and detailed ones, because the kind must be found
  // through the whole chain. "invalid_path" has no row here; the link tests above cover it.
  const struct {
    Error err;
    std::string kind;
  } cases[] = {
      {errors::Wrap(context::ErrCanceled, "x"), "canceled"},
      {context::ErrDeadlineExceeded, "timeout"},
      {errors::PathErrorFromErrno("open", "/p", EACCES), "permission_denied"},
      {errors::PathErrorFromErrno("open", "/p", ENOENT), "not_found"},
      {WithDetail(ErrInvalidRecord, "missing field x"), "invalid_record"},
      {errors::Wrap(ErrUnsupportedRoot, "x"), "unsupported_root"},
      {ErrInvalidMetadata, "invalid_metadata"},
      {ErrRevisionMismatch, "revision_mismatch"},
      {ErrCommitUnconfirmed, "commit_unconfirmed"},
      {ErrNotEnabled, "not_enabled"},
      {ErrSaveCountLimit, "save_count_limit"},
      {ErrStorageSizeLimit, "storage_size_limit"},
      {ErrSaveSizeLimit, "save_size_limit"},
      {errors::Wrap(settings::ErrAccountChanged, "x"), "account_changed"},
      {ErrQuiesced, "quiesced"},
      {ErrFilesInUse, "files_in_use"},
      {ErrPendingFileTask, "pending_file_task"},
      {errors::New("something else"), "unexpected"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::ErrorKind(c.err), c.kind) << c.err.message();
  }
}

TEST(LogFailure, UnexpectedWithoutDetailAndServerFields) {
  {
    log_capture::ScopedCapture log("pcsave");
    // The text matches no table entry, so "detail" must be absent, not empty.
    LogFailure(PackageLogger(), "odd", errors::New("nothing known here /tmp/x"));
    auto fields = FieldsOf(log.writer());
    EXPECT_EQ(fields["error_kind"], "unexpected");
    EXPECT_EQ(fields.count("detail"), 0u);
  }
  {
    log_capture::ScopedCapture log("pcsave");
    // The API error is wrapped once, which shows that its fields are found below the outermost
    // error. Status 502 comes through, with business code 0.
    LogFailure(PackageLogger(), "api",
               errors::Wrap(server_api::NewAPIError(nullptr, 502, errors::New("bad gateway")),
                            "get metadata"));
    auto fields = FieldsOf(log.writer());
    EXPECT_EQ(fields["http_status"], "502");
    EXPECT_EQ(fields["business_code"], "0");
    EXPECT_EQ(fields["api_error_type"], server_api::KindName(server_api::kServerErrorKind));
  }
  {
    log_capture::ScopedCapture log("pcsave");
    // A null error writes no record at all, so callers may pass a result without testing it first.
    LogFailure(PackageLogger(), "nothing", nullptr);
    EXPECT_TRUE(log->Records().empty());
  }
}

TEST(LogFailure, TransferFieldsFollowTheOthers) {
  log_capture::ScopedCapture log("pcsave");
  // The chain has three layers: the HTTP error, the text "put" and the upload mark. The object
  // store's reply spells EXPIRED in capitals, and the error still counts as expired and retryable.
  Error err = AnnotateTransfer(
      kTransferUpload, errors::Wrap(ObjectHTTPError(403, "", "Request has EXPIRED"), "put"));
  LogFailure(PackageLogger(), "upload attempt failed", err,
             {{"file_index", logging::MakeValue(2)}});
  auto fields = FieldsOf(log.writer());
  EXPECT_EQ(fields["file_index"], "2");
  EXPECT_EQ(fields["http_status"], "403");
  EXPECT_EQ(fields["retryable"], "true");
  EXPECT_EQ(fields["expired"], "true");
  EXPECT_EQ(fields["transfer_kind"], "upload");
  // The message names the layers from the outside in and gives the status, but not the text of the
  // reply.
  EXPECT_EQ(err.message(), "upload: put: cloud save object transfer failed (HTTP 403)");
}

// For an error without transfer types the fields must be missing; a "false" there would wrongly
// suggest a failed transfer.
TEST(LogFailure, NoTransferFieldsWithoutTransferErrors) {
  log_capture::ScopedCapture log("pcsave");
  LogFailure(PackageLogger(), "plain", errors::New("x"));
  auto fields = FieldsOf(log.writer());
  EXPECT_EQ(fields.count("retryable"), 0u);
  EXPECT_EQ(fields.count("transfer_kind"), 0u);
}

TEST(LogFailure, RunLoggerFromContext) {
  log_capture::ScopedCapture log("pcsave");
  const logging::Logger run =
      PackageLogger().WithFields({{"sync_id", logging::MakeValue("abc")},
                                  {"app_id", logging::MakeValue(7)},
                                  {"phase", logging::MakeValue("before_launch")}});
  const Context ctx = WithLogger(Context::Background(), run);
  // The logger is taken back from the context, so the run's fields reach the record although this
  // call passes none.
  LogFailure(LoggerFrom(ctx), "failed", ErrQuiesced);
  auto fields = FieldsOf(log.writer());
  EXPECT_EQ(fields["sync_id"], "abc");
  EXPECT_EQ(fields["phase"], "before_launch");
  // With nothing bound, the lookup falls back to the package logger.
  EXPECT_EQ(LoggerFrom(Context::Background()).name(), "pcsave");
}

TEST(ManifestDigestTest, OrderAndCaseDoNotMatter) {
  EXPECT_EQ(ManifestDigest({}), "empty");
  const std::string h1(64, '1');
  const std::string h2(64, '2');
  // The two manifests differ in order, letter case, sizes and times. Both reduce to the same two
  // lines, b.sav with `h2` and then save/a.sav with `h1`, and so to one digest.
  Manifest a{{"Save/A.sav", h1, 1, 5, 0}, {"b.sav", h2, 2, 6, 0}};
  Manifest b{{"b.sav", h2, 9, 0, 3}, {"save/a.SAV", h1, 1, 0, 0}};
  const std::string d = ManifestDigest(a);
  EXPECT_EQ(d.size(), 12u);
  EXPECT_EQ(d.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(d, ManifestDigest(b));
  // Only the hash of b.sav changes here, so the differing digest shows that content counts as well
  // as the path.
  b[0].Hash = h1;
  EXPECT_NE(d, ManifestDigest(b));
}

}  // namespace
}  // namespace lumora::pcsave
