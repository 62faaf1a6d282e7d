// The console page's files come from the resource folder beside the program,
// never from the source tree the build was made from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "console/console/console.h"
#include "console/console/internal/routes.h"
#include "core/procself/resources.h"

namespace lumora::console {
namespace {

namespace fs = std::filesystem;
namespace hs = ui_api::http_server;

hs::Response Get(const std::string& name) {
  hs::Request req;
  req.method = "GET";
  req.path = std::string(internal::kPageAssetPrefix) + name;
  req.target = req.path;
  return internal::ServePageAsset(req);
}

class PageAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumora-page-assets-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    SetWebModulesDir("");
  }
  void TearDown() override {
    SetWebModulesDir("");
    core::procself::internal::SetResourceDirsForTesting(std::nullopt);
    fs::remove_all(root_);
  }
  std::string root_;
};

// An installed layout: the resource folder holds the page's files (here a
// marker in place of React); the source tree's modules play no part.
TEST_F(PageAssetsTest, AnInstalledProgramServesThePageFilesOfItsResourceFolder) {
  const fs::path react = fs::path(root_) / "share/lumora" / std::string(kWebAssetsResource) /
                         "react/umd/react.production.min.js";
  fs::create_directories(react.parent_path());
  std::ofstream(react) << "/* installed react */";
  core::procself::internal::SetResourceDirsForTesting(std::vector<std::string>{
      (fs::path(root_) / "nothing-here").string(), (fs::path(root_) / "share/lumora").string()});
  hs::Response got = Get("react.production.min.js");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "/* installed react */");
  EXPECT_EQ(Get("babel.min.js").status, 404);  // not installed: not found elsewhere
  // Without any resource folder nothing is served.
  core::procself::internal::SetResourceDirsForTesting(std::vector<std::string>{});
  EXPECT_EQ(Get("react.production.min.js").status, 404);
}

// The build placed every file of the page's table beside the programs (the
// same list in the build and in the table).
TEST_F(PageAssetsTest, TheBuildPlacesEveryFileOfThePage) {
  if (!fs::exists(std::string(LUMORA_TEST_SOURCE_DIR) +
                  "/src/console/console/web/node_modules/react")) {
    GTEST_SKIP() << "the console's npm modules are not installed";
  }
  SetWebModulesDir(LUMORA_TEST_WEB_ASSETS);
  for (const char* name :
       {"react.production.min.js", "react-dom.production.min.js", "emotion-react.umd.min.js",
        "emotion-styled.umd.min.js", "material-ui.production.min.js", "babel.min.js",
        "roboto-300.woff2", "roboto-400.woff2", "roboto-500.woff2", "roboto-700.woff2",
        "material-icons.woff2"}) {
    hs::Response got = Get(name);
    EXPECT_EQ(got.status, 200) << name;
    EXPECT_FALSE(got.body.empty()) << name;
  }
}

// No path of the source tree is compiled into the code that serves the page.
TEST_F(PageAssetsTest, NoSourcePathIsCompiledIn) {
  std::ifstream in("/proc/self/exe", std::ios::binary | std::ios::ate);
  std::string image(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(image.data(), static_cast<std::streamsize>(image.size()));
  ASSERT_FALSE(image.empty());
  const std::string source_modules =
      std::string(LUMORA_TEST_SOURCE_DIR) + "/src/console/console/web/" + "node_" + "modules";
  EXPECT_EQ(image.find(source_modules), std::string::npos);
}

}  // namespace
}  // namespace lumora::console
