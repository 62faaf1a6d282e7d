/*
 * Tests the link check from the outside, through the pair it returns or the text of its error. Two
 * helpers build a link that passes, and the failure cases mostly change one part of it, so the
 * expected text shows which check stopped the link. The limits and the accepted spellings of
 * scheme, project and petrel are covered as well.
 */
#include "minigame/miniapp_gamemgr/debuglaunch/debuglaunch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace lumora::minigame::miniapp_gamemgr::debuglaunch {
namespace {

using json = nlohmann::json;

// Parameters that pass every check for the given project. The "extra" key is one Validate doesn't
// look at; it is there to show that unknown content survives in the returned text.
json Params(const std::string& project = "p1") {
  return {{"project_id", project},
          {"game", project},
          {"petrel", 1},
          {"miniapp_id", "mg-1"},
          {"tag", "test"},
          {"SDK", "Lumora"},
          {"game_url", "https://vantor-debug.lumora.cn/src/" + EncodeURIComponent(project) + "/"},
          {"extra", {{"kept", true}}}};
}

// `params` is encoded, while `more` and `head` go in as written, which lets a case add a raw
// fragment, a broken escape or a different route.
std::string Link(const std::string& params, const std::string& more = "",
                 const std::string& head = "lumora://www.lumora.cn/miniapp-debug") {
  return head + "?id=mg-1&type=debug&engine_type=sce&launch_params=" + EncodeURIComponent(params) +
         more;
}

TEST(MinigameDebugLink, AValidLinkGivesItsIdAndTheParametersAsTheyCame) {
  const std::string p = Params().dump();
  Result<std::pair<std::string, std::string>> got = Validate(Link(p, "&other=1"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->first, "mg-1");
  EXPECT_EQ(got->second, p);
  // Both brand hosts; the scheme in any case.
  EXPECT_TRUE(Validate(Link(p, "", "LUMORA://www.lumglobal.com/miniapp-debug")));
  // A project id with a space is expected as %20, one with "(" keeps it.
  json spaced = Params("my game(1)");
  // Params and Validate share EncodeURIComponent, so an encoder mistake would cancel out between
  // them. Comparing with a written-out address catches it.
  EXPECT_EQ(spaced["game_url"], "https://vantor-debug.lumora.cn/src/my%20game(1)/");
  // The "%20" inside the JSON travels as "%2520", because "%" is 0x25 and is encoded again. One
  // round of decoding brings back "%20", which is what Validate compares.
  EXPECT_TRUE(Validate(Link(spaced.dump())));
}

TEST(MinigameDebugLink, EveryCheckFailsWithItsOwnText) {
  const std::string p = Params().dump();
  // Changes a single key and leaves the others valid: with game "p2", project_id is still "p1", so
  // the identity check is the one that fails.
  auto with = [](const char* key, json v) {
    json o = Params();
    o[key] = std::move(v);
    return o.dump();
  };
  const std::string at_limit_head = "lumora://www.lumora.cn/miniapp-debug?id=mg-1&x=";
  struct Case {
    std::string name, link, error;
  };
  // The order of the checks matters to some rows. The "params size" link is 65623 bytes, below the
  // link limit, so the parameter limit is what refuses it; its text isn't JSON either, which shows
  // that size is checked before parsing.
  const Case cases[] = {
      {"too large", std::string(kMaxLinkBytes + 1, 'a'), "link too large"},
      {"not a url", "::::", "invalid debug route"},
      {"scheme", Link(p, "", "https://www.lumora.cn/miniapp-debug"), "invalid debug route"},
      {"host", Link(p, "", "lumora://evil.example/miniapp-debug"), "invalid debug route"},
      {"port", Link(p, "", "lumora://www.lumora.cn:80/miniapp-debug"), "invalid debug route"},
      {"user", Link(p, "", "lumora://u@www.lumora.cn/miniapp-debug"), "invalid debug route"},
      {"path", Link(p, "", "lumora://www.lumora.cn/miniapp-debug/x"), "invalid debug route"},
      {"fragment", Link(p, "#f"), "invalid debug route"},
      {"query", Link(p, "&bad=%zz"), "invalid query"},
      {"id twice", Link(p, "&id=mg-1"), "missing or repeated parameter"},
      {"empty type",
       "lumora://www.lumora.cn/miniapp-debug?id=mg-1&type=&engine_type=sce&launch_params=" +
           EncodeURIComponent(p),
       "missing or repeated parameter"},
      {"no params", "lumora://www.lumora.cn/miniapp-debug?id=mg-1&type=debug&engine_type=sce",
       "missing or repeated parameter"},
      {"type",
       "lumora://www.lumora.cn/miniapp-debug?id=mg-1&type=release&engine_type=sce&launch_params=" +
           EncodeURIComponent(p),
       "invalid debug type"},
      {"engine",
       "lumora://www.lumora.cn/miniapp-debug?id=mg-1&type=debug&engine_type=x&launch_params=" +
           EncodeURIComponent(p),
       "invalid debug type"},
      {"params size", Link(std::string(kMaxLaunchParamsBytes + 1, 'a')), "launch params too large"},
      {"params null", Link("null"), "launch params must be an object"},
      {"params array", Link("[1]"), "launch params must be an object"},
      {"project", Link(with("game", "p2")), "invalid project identity"},
      {"empty project", Link(with("project_id", "")), "invalid project identity"},
      {"petrel text", Link(with("petrel", "1")), "invalid miniapp identity"},
      {"miniapp id", Link(with("miniapp_id", "mg-2")), "invalid miniapp identity"},
      {"tag", Link(with("tag", "prod")), "invalid test environment"},
      {"sdk", Link(with("SDK", "lumora")), "invalid test environment"},
      {"game url", Link(with("game_url", "http://vantor-debug.lumora.cn/src/p1/")),
       "invalid game URL"},
      {"game url query", Link(with("game_url", "https://vantor-debug.lumora.cn/src/p1/?x")),
       "invalid game URL"},
  };
  for (const Case& c : cases) {
    // Names the row in any failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    Result<std::pair<std::string, std::string>> got = Validate(c.link);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  // A link of exactly the limit is checked, not refused for its size.
  std::string at_limit = at_limit_head + std::string(kMaxLinkBytes - at_limit_head.size(), 'a');
  // The head is 47 bytes, so 81873 filler bytes reach 81920. The filler is the value of the
  // ignored parameter x, which leaves type, engine_type and launch_params missing.
  ASSERT_EQ(at_limit.size(), kMaxLinkBytes);
  EXPECT_EQ(Validate(at_limit).error().message(), "missing or repeated parameter");
  // petrel as 1.0 is the number 1.
  json one = Params();
  // Stored as a floating-point number, it is dumped as 1.0 and not 1, so the link really carries
  // the other spelling.
  one["petrel"] = 1.0;
  EXPECT_TRUE(Validate(Link(one.dump())));
}

}  // namespace
}  // namespace lumora::minigame::miniapp_gamemgr::debuglaunch
