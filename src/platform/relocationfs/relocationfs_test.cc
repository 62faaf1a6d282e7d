/*
 * Checks that Disk accepts a lone letter, that the tree operations fail without touching files,
 * and that records keep their JSON keys and values through a round trip. The tree test works on a
 * real directory, so a deletion would be noticed.
 */
#include "platform/relocationfs/relocationfs.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lumora::platform::relocationfs {
namespace {

TEST(RelocationFs, DiskTakesOneLetter) {
  struct Case {
    const char* text;
    const char* want;  // null: refused
  };
  const Case cases[] = {
      {" c ", "C"},    {"D", "D"},     {"\tz\n", "Z"},  {"", nullptr},  {"  ", nullptr},
      {"cd", nullptr}, {"1", nullptr}, {"C:", nullptr}, {"é", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> got = Disk(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "target disk must be a single drive letter");
    }
  }
}

TEST(RelocationFs, CleanAndRemoveTreeFailForEveryTreeAndTouchNothing) {
  char tmpl[] = "/tmp/lumora-relocationfs-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl has to be a writable array.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/game.bin") << "data";

  Tree real;
  real.path = dir;
  real.existing = false;
  Entry file;
  file.path = "game.bin";
  // Four is the size of "data", so the record agrees with the disk on path and size.
  file.bytes = 4;
  real.entries.push_back(file);
  for (const Tree& tree : {Tree{}, real}) {
    for (Error err : {Clean(tree, true), Clean(tree, false), RemoveTree(tree)}) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), "target disk must be a single drive letter");
      EXPECT_FALSE(errors::Is(err, ErrUnsupported));
    }
  }
  EXPECT_TRUE(std::filesystem::exists(dir + "/game.bin"));
  std::filesystem::remove_all(dir);
}

TEST(RelocationFs, JsonKeysAndOmittedDefaults) {
  Tree tree;
  tree.path = "D:\\Games\\X";
  tree.identity = {"vol-1", 7};
  Entry e;
  e.path = "bin/x.exe";
  e.bytes = 10;
  // Set so that a stray key would break the comparison below.
  e.junction_target_relative = "never written";
  Entry bin;
  bin.path = "bin";
  bin.directory = true;
  tree.entries = {e, bin};
  tree.existing = true;

  const nlohmann::json j = tree;
  EXPECT_EQ(j, nlohmann::json::parse(R"({
    "path": "D:\\Games\\X", "identity": {"volume": "vol-1", "file_id": 7},
    "entries": [
      {"path": "bin/x.exe", "bytes": 10, "identity": {"volume": "", "file_id": 0}},
      {"path": "bin", "directory": true, "identity": {"volume": "", "file_id": 0}}],
    "existing": true})"));
  // dump gives sorted keys, since nlohmann::json keeps objects in a std::map by default; path and
  // identity stay although empty.
  EXPECT_EQ(nlohmann::json(Tree{}).dump(), R"({"identity":{"file_id":0,"volume":""},"path":""})");

  Tree back = j.get<Tree>();
  // The field is lost on the way through JSON, so it is cleared before comparing with the copy
  // read back.
  tree.entries[0].junction_target_relative.clear();
  EXPECT_EQ(back, tree);
}

}  // namespace
}  // namespace lumora::platform::relocationfs
