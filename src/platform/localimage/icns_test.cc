/*
 * Converts generated icons in a temporary folder and checks the colour of the result, the refusal
 * of bad input and the effect of a cancelled context. The failure cases also check that no output
 * file appears.
 */
#include "platform/localimage/icns.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/bundle/testing/bundle_fixture.h"
#include "platform/localimage/localimage.h"

namespace lumora::platform::localimage {
namespace {

namespace fs = std::filesystem;

class IcnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumora-icns-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(IcnsTest, ConvertsTheLargestImageToPng) {
  const std::string icon = dir_ + "/App.icns";
  // The three colour bytes 0x20, 0x80 and 0xF0 should come back as "#2080F0".
  ASSERT_FALSE(bundle::testing::WriteIcns(icon, 0x20, 0x80, 0xF0));
  const std::string png = dir_ + "/out.png";
  Error err = ConvertIcnsToPng(Context(), icon, png);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(AverageColor(png), "#2080F0");
  // The target must be new.
  Error again = ConvertIcnsToPng(Context(), icon, png);
  ASSERT_TRUE(again);
  // The errno survives the added message because the write error is kept as the cause.
  EXPECT_EQ(errors::ErrnoOf(again), EEXIST);
}

TEST_F(IcnsTest, RefusesFilesThatAreNoIconsAndLeavesNoOutput) {
  const std::string bad = dir_ + "/bad.icns";
  // These 19 bytes start with the right magic, but the next four, " but", do not encode the length
  // 19, so SoundFrame refuses them.
  std::ofstream(bad) << "icns but not really";
  const std::string png = dir_ + "/out.png";
  Error err = ConvertIcnsToPng(Context(), bad, png);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrIcnsConversion)) << err.message();
  EXPECT_FALSE(fs::exists(png));
  EXPECT_TRUE(ConvertIcnsToPng(Context(), dir_ + "/missing.icns", png));
  EXPECT_FALSE(fs::exists(png));
}

TEST_F(IcnsTest, AnEndedContextStopsTheConversion) {
  const std::string icon = dir_ + "/App.icns";
  ASSERT_FALSE(bundle::testing::WriteIcns(icon, 1, 2, 3));
  auto [ctx, cancel] = context::WithCancel(Context());
  // Cancelled before the call, so the conversion stops at its first check, before the icon is
  // read.
  cancel();
  Error err = ConvertIcnsToPng(ctx, icon, dir_ + "/out.png");
  EXPECT_TRUE(errors::Is(err, context::ErrCanceled));
  EXPECT_FALSE(fs::exists(dir_ + "/out.png"));
}

}  // namespace
}  // namespace lumora::platform::localimage
