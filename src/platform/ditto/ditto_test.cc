// Unpacking zip archives made here by the system's `zip` and, for entries no
// honest tool writes, by Python's zipfile.
#include "platform/ditto/ditto.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/db_fixture/db_fixture.h"

namespace lumora::platform::ditto {
namespace {

namespace fs = std::filesystem;

// Returns the raw result of std::system; 0 means that the command ran and exited with 0.
int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// A zip at `zip` with the entries of a Python list of (name, mode, data):
// mode 0120777 makes a symbolic link whose target is the data.
void PyZip(const std::string& zip, const std::string& entries) {
  // create_system 3 marks the entry as made on Unix, where the upper 16 bits of external_attr hold
  // the file mode. This is how 0120777 comes back as a symbolic link.
  const std::string script =
      "import zipfile,sys\n"
      "z=zipfile.ZipFile(sys.argv[1],'w')\n"
      "for n,m,d in " +
      entries +
      ":\n"
      "  i=zipfile.ZipInfo(n); i.create_system=3; i.external_attr=m<<16\n"
      "  z.writestr(i,d)\n"
      "z.close()\n";
  const std::string py = zip + ".py";
  std::ofstream(py) << script;
  ASSERT_EQ(Sh("python3 '" + py + "' '" + zip + "'"), 0);
}

TEST(Ditto, KeepsModeBitsDirectoriesAndInnerLinks) {
  db_fixture::TempDir t("lumora-ditto");
  const std::string src = t.Path() + "/src/A.app/Contents/MacOS";
  fs::create_directories(src);
  std::ofstream(src + "/exe") << "#!/bin/sh\necho hi\n";
  ::chmod((src + "/exe").c_str(), 0755);
  fs::create_symlink("MacOS/exe", t.Path() + "/src/A.app/Contents/link");
  // With -y zip stores the link itself; without it the archive would hold a copy of the file the
  // link points to.
  ASSERT_EQ(Sh("cd '" + t.Path() + "/src' && zip -qry ../a.zip A.app"), 0);
  fs::create_directories(t.Path() + "/out");
  ASSERT_FALSE(ExtractZip(Context(), t.Path() + "/a.zip", t.Path() + "/out"));
  struct stat st {};
  ASSERT_EQ(::stat((t.Path() + "/out/A.app/Contents/MacOS/exe").c_str(), &st), 0);
  // The mask removes the file type, so 0100755 compares as 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(fs::is_symlink(t.Path() + "/out/A.app/Contents/link"));
  // Running the script through the link needs the content, the execute bit and the link target to
  // have survived together.
  EXPECT_EQ(Sh("'" + t.Path() + "/out/A.app/Contents/link' >/dev/null"), 0);
  EXPECT_FALSE(ClearExtendedAttributes(t.Path() + "/out"));
}

// Every case gets a fresh directory and must pass three checks: the error names the entry, nothing
// was written beside "out", and no link left in "out" leads outside.
TEST(Ditto, RefusesNamesAndLinksThatLeaveTheDirectory) {
  struct Case {
    const char* entries;
    const char* error;
    const char* outside;  // must not exist afterwards, beside the target
  };
  // In the last case d -> c/.. reads as "out" itself while only the text is judged. Once c -> .
  // exists, c is "out" and c/.. is its parent, so only the pass over the finished tree catches it.
  // In the case before it, the link is refused first, so l/esc is never reached.
  const Case cases[] = {
      {"[('/tmp/abs-x',0o100644,'x')]", "unsafe path in archive: /tmp/abs-x", nullptr},
      {"[('a/../../up',0o100644,'x')]", "unsafe path in archive: a/../../up", "up"},
      {"[('l',0o120777,'/etc')]", "unsafe link in archive: l -> /etc", nullptr},
      {"[('l',0o120777,'../..')]", "unsafe link in archive: l -> ../..", nullptr},
      {"[('l',0o120777,'..'),('l/esc',0o100644,'x')]", "unsafe link in archive: l -> ..", "esc"},
      // Each link alone stays inside; together they climb out.
      {"[('d',0o120777,'c/..'),('c',0o120777,'.')]", "unsafe link in archive: d -> c/..", nullptr},
  };
  for (const Case& c : cases) {
    db_fixture::TempDir t("lumora-ditto");
    const std::string zip = t.Path() + "/bad.zip";
    PyZip(zip, c.entries);
    fs::create_directories(t.Path() + "/out");
    Error err = ExtractZip(Context(), zip, t.Path() + "/out");
    ASSERT_TRUE(err) << c.entries;
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    if (c.outside) {
      EXPECT_FALSE(fs::exists(t.Path() + "/" + c.outside)) << c.entries;
    }
    // The iterator does not follow directory links, so the walk itself stays within "out".
    for (const auto& e : fs::recursive_directory_iterator(t.Path() + "/out")) {
      if (!e.is_symlink()) continue;
      const fs::path r = fs::weakly_canonical(e.path().parent_path() / fs::read_symlink(e.path()));
      // rfind from position 0 is a prefix test. The directory is made canonical as well, because
      // the link's target is.
      EXPECT_EQ(r.string().rfind(fs::canonical(t.Path() + "/out").string(), 0), 0u) << r;
    }
  }
}

}  // namespace
}  // namespace lumora::platform::ditto
