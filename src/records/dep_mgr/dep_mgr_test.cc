/*
 * Tests the prerequisite queue end to end, with a real database file, a local HTTP server and
 * shell scripts as installers. Add serves a script and lists it in a package; a test then installs
 * the package, waits for the group and looks at the stored record, the server's request count and
 * marker files that the scripts write. A second Manager on the same database plays the next
 * process, since it starts with empty maps but sees the earlier records. Managers are locals of
 * the tests, so they end before TearDown closes the database they use.
 */
#include "records/dep_mgr/dep_mgr.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "apis/model/pc_package.pb.h"
#include "composer/downloader/downloader.h"
#include "core/api_errors/api_errors.h"
#include "core/boltdb/boltdb.h"
#include "records/dep_repo/dep_repo.h"
#include "testing/server_stand_in/server_stand_in.h"

namespace lumora::records::dep_mgr {
namespace {

namespace boltdb = core::boltdb;
using dep_repo::Dep;
using server_stand_in::Answer;
using server_stand_in::ServerStandIn;

// Computes the digest separately from the code under test, in the same lower-case hex form.
std::string Md5(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

// A missing file reads as "", so Lines returns 0 for it. The polling loops rely on this while a
// script has not yet written its marker.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int Lines(const std::string& path) {
  const std::string text = ReadFile(path);
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

class DepMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = ::testing::TempDir() + "/dep_mgr-XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    // mkdtemp has replaced the X characters by now, so this is the real directory name.
    dir_ = templ;
    std::filesystem::create_directories(dir_ + "/tmp");
    db_ = std::make_unique<boltdb::Db>();
    ASSERT_FALSE(boltdb::InitDatabase(*db_, dir_ + "/lumora.db"));
    ServerStandIn::Options plain;
    plain.tls = false;
    server_ = ServerStandIn::Start(plain);
    ASSERT_TRUE(server_);
    options_.temp_root = dir_ + "/tmp";
    // Shortens the downloader's waits between attempts, without which the retry test would be
    // slow. TearDown sets it back, as the setting lives outside the fixture.
    composer::downloader::testing::SetRetryUnit(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    composer::downloader::testing::SetRetryUnit({});
    server_.reset();
    // Closed before its directory is removed.
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Serves `body` at `path` and adds a prerequisite for it to `package`.
  void Add(apis::model::PcPackageV2& package, const std::string& path, const std::string& body,
           std::vector<std::string> args = {}, std::string md5 = "", std::string file_name = "") {
    server_->Reply("GET", path, Answer(200, body, "application/octet-stream"));
    // An empty md5 means the true digest of the body; a given one lets a test force a mismatch.
    // The file name defaults to the path without its slash, "/good.sh" to "good.sh".
    AddURL(package, server_->BaseURL() + path, md5.empty() ? Md5(body) : md5, body.size(),
           std::move(args), file_name.empty() ? path.substr(1) : file_name);
  }
  static void AddURL(apis::model::PcPackageV2& package, const std::string& url,
                     const std::string& md5, std::uint64_t size, std::vector<std::string> args,
                     const std::string& file_name) {
    auto* d = package.add_dependency();
    // Only prerequisites of this type are taken up; another type is skipped, as a test below
    // shows.
    d->set_dependency_type("common");
    d->set_name("prerequisite " + file_name);
    for (auto& a : args) d->add_args(a);
    auto* dl = d->mutable_download();
    dl->set_name(file_name);
    dl->set_size(size);
    dl->set_md5(md5);
    dl->set_download_url(url);
  }

  // Reads through a repo of its own, so the tests see what is in the database and not the
  // manager's memory. The map is keyed by the MD5 exactly as the package gave it.
  std::map<std::string, Dep> Stored() {
    dep_repo::Repo repo(*db_);
    Result<std::vector<Dep>> all = repo.List(Context::Background());
    EXPECT_TRUE(all);
    std::map<std::string, Dep> out;
    if (all) {
      for (Dep& d : *all) out[d.file_md5()] = d;
    }
    return out;
  }

  // Lies outside the manager's temporary root, so a marker outlives the installer's private
  // directory.
  std::string Marker(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  std::unique_ptr<boltdb::Db> db_;
  std::unique_ptr<ServerStandIn> server_;
  Options options_;
};

// Appends one line per run to the file named by its first argument, so the line count is the
// number of runs.
const char* kFailing = "#!/bin/sh\necho run >> \"$1\"\necho 'no luck' >&2\nexit 3\n";
// Writes three lines per run: its own path, the mode of its directory and the mode of its file.
// The quoted ls works as one name because the installer file is alone in the directory.
const char* kGood = "#!/bin/sh\necho \"$0\" >> \"$1\"\nstat -c %a . \"$(ls)\" >> \"$1\"\nexit 0\n";

TEST_F(DepMgrTest, AFailingInstallerIsRecordedAsInstalledAndNotOfferedAgain) {
  apis::model::PcPackageV2 package;
  Add(package, "/fail.sh", kFailing, {Marker("fail.runs")});
  const std::string md5 = Md5(kFailing);
  {
    Manager m(*db_, options_);
    DepsPtr deps = m.Install(&package);
    deps->Done().Wait();
    Dep d = Stored()[md5];
    EXPECT_TRUE(d.installed());
    EXPECT_EQ(d.error_code(), 3);
    // The error output is kept as written, with the newline from echo.
    EXPECT_EQ(d.error_message(), "no luck\n");
    EXPECT_EQ(Lines(Marker("fail.runs")), 1);
    EXPECT_EQ(deps->ProcessedSize(), deps->TotalSize());
  }
  // Neither a later manager (the next process) offers it again.
  Manager later(*db_, options_);
  DepsPtr deps = later.Install(&package);
  // The failed run was stored as installed, so nothing is left to offer and the new group is
  // empty.
  EXPECT_EQ(deps->TotalSize(), 0u);
  EXPECT_TRUE(deps->Done().Fired());
  EXPECT_EQ(Lines(Marker("fail.runs")), 1);
  EXPECT_EQ(server_->RequestsTo("/fail.sh").size(), 1u);
  EXPECT_EQ(Stored()[md5].error_code(), 3);
}

TEST_F(DepMgrTest, AFailedDownloadIsOfferedAgainByTheNextProcessOnly) {
  apis::model::PcPackageV2 package;
  server_->Reply("GET", "/gone.sh", Answer(404, "no"));
  // "cc" is no real digest, which does not matter here: the download fails before anything is
  // hashed.
  AddURL(package, server_->BaseURL() + "/gone.sh", "cc", 10, {}, "gone.sh");
  {
    Manager m(*db_, options_);
    m.Install(&package)->Done().Wait();
    Dep d = Stored()["cc"];
    EXPECT_FALSE(d.installed());
    EXPECT_EQ(d.error_code(), -1);
    EXPECT_EQ(d.error_message(), "resource not found: 404 Not Found");
    EXPECT_EQ(server_->RequestsTo("/gone.sh").size(), 1u);  // not retried
    // Within one manager an installer file is processed once.
    DepsPtr again = m.Install(&package);
    // Returns at once, because the entry is already finished and the new group has nothing to wait
    // for. Its declared 10 bytes still count in the total.
    again->Done().Wait();
    EXPECT_EQ(again->TotalSize(), 10u);
    EXPECT_EQ(server_->RequestsTo("/gone.sh").size(), 1u);
  }
  Manager later(*db_, options_);
  later.Install(&package)->Done().Wait();
  // The new manager has no entry for this MD5 and the record is not installed, so the file is
  // requested a second time.
  EXPECT_EQ(server_->RequestsTo("/gone.sh").size(), 2u);
}

TEST_F(DepMgrTest, AChecksumMismatchIsNotRun) {
  apis::model::PcPackageV2 package;
  // The served bytes are intact but the declared digest belongs to other data, so the download
  // succeeds and only the check fails.
  Add(package, "/bad.sh", kFailing, {Marker("bad.runs")}, Md5("something else"));
  Manager m(*db_, options_);
  m.Install(&package)->Done().Wait();
  Dep d = Stored()[Md5("something else")];
  EXPECT_FALSE(d.installed());
  EXPECT_EQ(d.error_code(), -1);
  EXPECT_EQ(d.error_message(), "checksum mismatch, please retry again");
  // The script's first act is to write this marker, so its absence shows that the script did not
  // run.
  EXPECT_FALSE(std::filesystem::exists(Marker("bad.runs")));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/tmp"));
}

TEST_F(DepMgrTest, TheMd5IsComparedTrimmedAndWithoutCase) {
  apis::model::PcPackageV2 package;
  std::string md5 = Md5(kGood);
  for (char& c : md5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper case with a blank before and a newline after, to exercise both the trimming and the
  // lowering.
  Add(package, "/good.sh", kGood, {Marker("good.runs")}, " " + md5 + "\n");
  Manager m(*db_, options_);
  m.Install(&package)->Done().Wait();
  // The lookup needs the untrimmed string, because the record keeps the MD5 as it was given.
  Dep d = Stored()[" " + md5 + "\n"];
  EXPECT_TRUE(d.installed()) << d.error_message();
}

TEST_F(DepMgrTest, ASuccessfulInstallerRunsOnceFromItsCheckedDescriptor) {
  apis::model::PcPackageV2 package;
  Add(package, "/good.sh", kGood, {Marker("good.runs")});
  const std::string md5 = Md5(kGood);
  {
    Manager m(*db_, options_);
    DepsPtr deps = m.Install(&package);
    deps->Done().Wait();
    Dep d = Stored()[md5];
    EXPECT_TRUE(d.installed());
    EXPECT_EQ(d.error_code(), 0);
    EXPECT_EQ(d.error_message(), "");
    // The interpreter read the file through the descriptor, in a private
    // directory, from a file only its owner may touch.
    std::istringstream runs(ReadFile(Marker("good.runs")));
    std::string script, dir_mode, file_mode;
    std::getline(runs, script);
    std::getline(runs, dir_mode);
    std::getline(runs, file_mode);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(script.rfind("/dev/fd/", 0), 0u) << script;
    EXPECT_EQ(dir_mode, "700");
    EXPECT_EQ(file_mode, "700");
    EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/tmp"));

    DepsPtr again = m.Install(&package);
    // Zero here, unlike after a failed download: the record is now installed, so the repository no
    // longer hands it out and the entry is not looked up.
    EXPECT_EQ(again->TotalSize(), 0u);
    EXPECT_TRUE(again->Done().Fired());
  }
  Manager later(*db_, options_);
  DepsPtr deps = later.Install(&package);
  EXPECT_EQ(deps->TotalSize(), 0u);
  EXPECT_TRUE(deps->Done().Fired());
  EXPECT_EQ(Lines(Marker("good.runs")), 3);  // one run, three lines
  EXPECT_EQ(server_->RequestsTo("/good.sh").size(), 1u);
}

TEST_F(DepMgrTest, AnInstallerRunsWithoutATimeLimitAndHoldsTheQueue) {
  // The first installer waits for the test's word; the second starts only
  // after the first has ended.
  const std::string slow =
      "#!/bin/sh\necho started >> \"$1\"\n"
      "while [ ! -e \"$2\" ]; do sleep 0.05; done\necho first >> \"$3\"\n";
  const std::string next = "#!/bin/sh\necho second >> \"$1\"\n";
  apis::model::PcPackageV2 package;
  // The arguments are the file that reports the start, the file the script waits for, and the log
  // shared with the second installer.
  Add(package, "/slow.sh", slow, {Marker("slow.started"), Marker("go"), Marker("order")});
  Add(package, "/next.sh", next, {Marker("order")});
  Manager m(*db_, options_);
  DepsPtr deps = m.Install(&package);
  while (Lines(Marker("slow.started")) < 1) usleep(10000);
  EXPECT_FALSE(deps->Done().Fired());
  // With the first script still waiting, the shared log would exist only if the second had been
  // started too early.
  EXPECT_FALSE(std::filesystem::exists(Marker("order")));
  // The temporary stream closes at the end of the statement, so the file exists and the first
  // script can leave its loop.
  std::ofstream(Marker("go")).put('x');
  deps->Done().Wait();
  EXPECT_EQ(ReadFile(Marker("order")), "first\nsecond\n");
  std::map<std::string, Dep> stored = Stored();
  EXPECT_TRUE(stored[Md5(slow)].installed());
  EXPECT_EQ(stored[Md5(slow)].error_code(), 0);
  EXPECT_TRUE(stored[Md5(next)].installed());
}

TEST_F(DepMgrTest, AServerErrorIsRetriedByTheDownloader) {
  apis::model::PcPackageV2 package;
  server_->Reply("GET", "/busy.sh", Answer(500, "busy"));
  AddURL(package, server_->BaseURL() + "/busy.sh", "dd", 10, {}, "busy.sh");
  Manager m(*db_, options_);
  m.Install(&package)->Done().Wait();
  // One request per attempt, and the message below names the seventh as the last.
  EXPECT_EQ(server_->RequestsTo("/busy.sh").size(), 7u);
  EXPECT_EQ(Stored()["dd"].error_message(),
            "download attempt 7 failed: unexpected HTTP status: 500 Internal Server Error");
}

TEST_F(DepMgrTest, DirectoryPartsOfTheFileNameAreDropped) {
  apis::model::PcPackageV2 package;
  Add(package, "/good.sh", kGood, {Marker("good.runs")}, "", "../../up/evil.sh");
  // The MD5 only has to differ from the other entry's, as it is not compared: "a/.." ends in "..",
  // which is refused before the download.
  Add(package, "/dots.sh", kGood, {Marker("dots.runs")}, Md5(std::string(kGood) + " "), "a/..");
  Manager m(*db_, options_);
  m.Install(&package)->Done().Wait();
  std::map<std::string, Dep> stored = Stored();
  EXPECT_TRUE(stored[Md5(kGood)].installed());
  // A name that cannot be created leaves its record as it was stored.
  Dep dots = stored[Md5(std::string(kGood) + " ")];
  EXPECT_FALSE(dots.installed());
  EXPECT_EQ(dots.error_code(), 0);
  EXPECT_EQ(dots.error_message(), "");
  // Joined unchanged to the private directory, "../../up" would climb past it and past tmp and end
  // here.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/up"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/tmp"));
}

TEST_F(DepMgrTest, GroupsCountEachFileOnceAndEndAtOnceWhenEmpty) {
  Manager m(*db_, options_);
  DepsPtr none = m.Install(nullptr);
  EXPECT_TRUE(none->Done().Fired());
  EXPECT_EQ(none->TotalSize(), 0u);

  apis::model::PcPackageV2 other;
  // Neither prerequisite qualifies, one for lack of a download and the other for its type, so the
  // group is empty and done at once.
  other.add_dependency()->set_dependency_type("common");  // no download
  auto* skipped = other.add_dependency();
  skipped->set_dependency_type("optional");
  skipped->mutable_download()->set_md5("ee");
  DepsPtr empty = m.Install(&other);
  EXPECT_TRUE(empty->Done().Fired());
  EXPECT_EQ(empty->TotalSize(), 0u);

  apis::model::PcPackageV2 package;
  Add(package, "/good.sh", kGood, {Marker("good.runs")});
  // The same body gives the same MD5, so the second listing adds neither size nor a download.
  Add(package, "/good.sh", kGood, {Marker("good.runs")});
  DepsPtr deps = m.Install(&package);
  EXPECT_EQ(deps->TotalSize(), std::string(kGood).size());
  deps->Done().Wait();
  EXPECT_EQ(deps->ProcessedSize(), std::string(kGood).size());
  EXPECT_EQ(server_->RequestsTo("/good.sh").size(), 1u);
}

TEST_F(DepMgrTest, StoppingTheManagerEndsARunningInstaller) {
  apis::model::PcPackageV2 package;
  Add(package, "/hang.sh", "#!/bin/sh\necho started >> \"$1\"\nsleep 600\n", {Marker("hang")});
  // Declared outside the block, because the group must be readable after its manager is gone; it
  // shares ownership of its entries.
  DepsPtr deps;
  {
    // Leaving the block destroys the manager while the script sleeps. The destructor ends the
    // script, so the test does not last the 600 seconds.
    Manager m(*db_, options_);
    deps = m.Install(&package);
    while (!std::filesystem::exists(Marker("hang")) || Lines(Marker("hang")) < 1) usleep(10000);
  }
  EXPECT_TRUE(deps->Done().Fired());
  Dep d = Stored()[Md5("#!/bin/sh\necho started >> \"$1\"\nsleep 600\n")];
  // The manager's own stop ended the run, so it is not taken as the installer's outcome and a
  // later manager may offer it again.
  EXPECT_FALSE(d.installed());
  EXPECT_EQ(d.error_code(), -1);
}

TEST_F(DepMgrTest, ErrorOutputIsKeptDecodableAndCut) {
  apis::model::PcPackageV2 package;
  const std::string script = "#!/bin/sh\nprintf '\\377\\376 bad \\344\\275\\240' >&2\nexit 1\n";
  const std::string longer = "#!/bin/sh\nhead -c 5000 /dev/zero | tr '\\0' y >&2\nexit 2\n";
  Add(package, "/utf.sh", script);
  Add(package, "/long.sh", longer);
  Manager m(*db_, options_);
  m.Install(&package)->Done().Wait();
  std::map<std::string, Dep> stored = Stored();
  ASSERT_EQ(stored.count(Md5(script)), 1u);
  EXPECT_EQ(stored[Md5(script)].error_code(), 1);
  EXPECT_EQ(stored[Md5(script)].error_message(), "?? bad \xe4\xbd\xa0");
  EXPECT_EQ(stored[Md5(longer)].error_code(), 2);
  // Of the 5000 bytes written, the first 1024 are stored.
  EXPECT_EQ(stored[Md5(longer)].error_message(), std::string(kMaxMessageBytes, 'y'));
}

TEST(AttemptTimeout, OneSecondPerWholeMiB) {
  EXPECT_EQ(AttemptTimeout(0), std::chrono::seconds(60));
  // The one byte above 5 MiB is dropped by the integer division, so 60 s grow by 5 s and not by 6.
  EXPECT_EQ(AttemptTimeout(5 * 1024 * 1024 + 1), std::chrono::seconds(65));
}

TEST(ChecksumError, CarriesItsCode) {
  // The worker returns this error wrapped, so the code has to be found through the wrapper.
  EXPECT_EQ(api_errors::GetCode(errors::Wrap(ErrChecksumMismatch, "failed to download dep")),
            api_errors::kCodeChecksumMismatch);
}

}  // namespace
}  // namespace lumora::records::dep_mgr
