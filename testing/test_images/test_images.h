// Test-only: images encoded by an encoder apart from the code under test
// (stb), and their sizes read back from the header, for tests of image
// handling.
//
//   std::string png = test_images::Png(64, 64, rgba);   // rgba: w * h * 4 bytes
//   int w = 0, h = 0, comp = 0;
//   ASSERT_TRUE(test_images::Info(png, &w, &h, &comp));
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumora::test_images {

// The encoded image of `w` x `h` RGBA pixels; empty when the encoder fails.
std::string Png(int w, int h, const std::vector<std::uint8_t>& rgba);
std::string Jpeg(int w, int h, const std::vector<std::uint8_t>& rgba, int quality);
std::string Bmp(int w, int h, const std::vector<std::uint8_t>& rgba);

// The width, height and channel count in the header of `bytes`; false when
// it is no image the reader knows.
bool Info(const std::string& bytes, int* w, int* h, int* comp);

}  // namespace lumora::test_images
