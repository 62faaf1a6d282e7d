// The files the console page loads besides itself: the pinned npm libraries
// (React, ReactDOM, Emotion, Material UI, Babel standalone) and the web fonts
// (Roboto, Material Icons), served from the console's own origin. Only the
// names of a fixed table are served, each from its fixed place under the
// modules directory: the build places those files in the resource folder's
// "console/web" (the build tree's share/lumora, an application bundle's
// Resources), found relative to the program or library (core/procself), so
// no path of the build machine is compiled in.
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>

#include "console/console/console.h"
#include "console/console/internal/routes.h"
#include "core/procself/resources.h"

namespace lumora::console {
namespace {

std::mutex g_dir_mu;
std::string& DirSlot() {  // guarded by g_dir_mu; empty: the resource folder's
  static auto* dir = new std::string();
  return *dir;
}

struct Asset {
  std::string_view name;
  std::string_view path;  // under the modules directory
  std::string_view content_type;
};

constexpr Asset kAssets[] = {
    {"react.production.min.js", "react/umd/react.production.min.js",
     "text/javascript; charset=utf-8"},
    {"react-dom.production.min.js", "react-dom/umd/react-dom.production.min.js",
     "text/javascript; charset=utf-8"},
    {"emotion-react.umd.min.js", "@emotion/react/dist/emotion-react.umd.min.js",
     "text/javascript; charset=utf-8"},
    {"emotion-styled.umd.min.js", "@emotion/styled/dist/emotion-styled.umd.min.js",
     "text/javascript; charset=utf-8"},
    {"material-ui.production.min.js", "@mui/material/umd/material-ui.production.min.js",
     "text/javascript; charset=utf-8"},
    {"babel.min.js", "@babel/standalone/babel.min.js", "text/javascript; charset=utf-8"},
    {"roboto-300.woff2", "@fontsource/roboto/files/roboto-latin-300-normal.woff2", "font/woff2"},
    {"roboto-400.woff2", "@fontsource/roboto/files/roboto-latin-400-normal.woff2", "font/woff2"},
    {"roboto-500.woff2", "@fontsource/roboto/files/roboto-latin-500-normal.woff2", "font/woff2"},
    {"roboto-700.woff2", "@fontsource/roboto/files/roboto-latin-700-normal.woff2", "font/woff2"},
    {"material-icons.woff2", "material-icons/iconfont/material-icons.woff2", "font/woff2"},
};  // the build copies these paths (console/CMakeLists.txt, _console_web_files)

constexpr std::size_t kMaxAssetBytes = 16u << 20;

}  // namespace

void SetWebModulesDir(std::string dir) {
  std::lock_guard<std::mutex> lock(g_dir_mu);
  DirSlot() = std::move(dir);
}

std::string WebModulesDir() {
  {
    std::lock_guard<std::mutex> lock(g_dir_mu);
    if (!DirSlot().empty()) return DirSlot();
  }
  return core::procself::FindResource(kWebAssetsResource);
}

namespace internal {

hs::Response ServePageAsset(const hs::Request& req) {
  if (req.method != "GET" && req.method != "HEAD") return JSONError(405, 1, "method not allowed");
  const std::string_view name = std::string_view(req.path).substr(kPageAssetPrefix.size());
  for (const Asset& a : kAssets) {
    if (a.name != name) continue;
    const std::string dir = WebModulesDir();
    if (dir.empty()) break;
    std::ifstream in(dir + "/" + std::string(a.path), std::ios::binary);
    if (!in) break;
    std::string body;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0 || static_cast<std::size_t>(size) > kMaxAssetBytes) break;
    in.seekg(0, std::ios::beg);
    body.resize(static_cast<std::size_t>(size));
    if (!in.read(body.data(), size)) break;
    if (req.method == "HEAD") body.clear();
    return hs::Response{200,
                        {{"Content-Type", std::string(a.content_type)},
                         {"Cache-Control", "max-age=3600"},
                         {"X-Content-Type-Options", "nosniff"}},
                        std::move(body)};
  }
  return TextAnswer(404, "not found");
}

}  // namespace internal
}  // namespace lumora::console
