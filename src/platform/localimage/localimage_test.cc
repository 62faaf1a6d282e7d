/*
 * These tests run the local image module against real files in a temporary folder: how asset keys
 * become folder names, how pictures are stored, found, removed and read, and how an average colour
 * is worked out. Small builders make encoded pictures as byte strings, the fixture's Put writes
 * them to disk, and the module is then called on the resulting paths. Results are checked through
 * the returned errors, the names left in the asset folder and the stored bytes. An Error that
 * converts to false means success, so ASSERT_FALSE around a store demands that it worked.
 */
#include "platform/localimage/localimage.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <webp/encode.h>

#include "core/api_errors/api_errors.h"

// The fixtures' own encoder and header reader, apart from the module's.
#include "testing/test_images/test_images.h"

namespace lumora::platform::localimage {
namespace {

namespace fs = std::filesystem;
using Bytes = std::string;
// Inside this namespace `Result` is Read's record.
template <typename T>
using Res = ::lumora::Result<T>;

struct Rgba {
  std::uint8_t r, g, b, a;
};

// Returns w x h pixels of one colour as tightly packed RGBA rows. The width is widened to size_t
// before multiplying, so the byte count is not computed in int.
std::vector<std::uint8_t> Fill(int w, int h, Rgba c) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = c.r;
    px[i + 1] = c.g;
    px[i + 2] = c.b;
    px[i + 3] = c.a;
  }
  return px;
}

// Pixels of random colour, which no encoder can shrink much.
std::vector<std::uint8_t> Noise(int w, int h) {
  // The fixed seed gives the same pixels on each run, so encoded sizes compared with
  // kMaxUncompressedBytes do not vary. Each fourth byte is alpha and stays 255, which keeps the
  // picture opaque.
  std::mt19937 rng(7);
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = (i % 4 == 3) ? 255 : rng() & 0xFF;
  return px;
}

// The picture builders report an empty encoding as a test failure but still return it, since
// EXPECT does not leave the function.
Bytes Png(int w, int h, const std::vector<std::uint8_t>& px) {
  Bytes out = test_images::Png(w, h, px);
  EXPECT_FALSE(out.empty());
  return out;
}
Bytes Jpeg(int w, int h, const std::vector<std::uint8_t>& px) {
  Bytes out = test_images::Jpeg(w, h, px, 95);
  EXPECT_FALSE(out.empty());
  return out;
}
Bytes Bmp(int w, int h, const std::vector<std::uint8_t>& px) {
  Bytes out = test_images::Bmp(w, h, px);
  EXPECT_FALSE(out.empty());
  return out;
}
// Lossless encoding keeps the exact colour, which lets a test expect #0102FA from a WebP file. The
// stride is w * 4 bytes per row, and the buffer is allocated by libwebp, so it is copied and then
// released with WebPFree.
Bytes Webp(int w, int h, const std::vector<std::uint8_t>& px) {
  std::uint8_t* data = nullptr;
  const std::size_t n = WebPEncodeLosslessRGBA(px.data(), w, h, w * 4, &data);
  Bytes out(reinterpret_cast<const char*>(data), n);
  WebPFree(data);
  return out;
}
// A one-colour GIF89a of 2 x 2 pixels in palette colour 0 (written by hand:
// stb has no GIF writer).
Bytes Gif(Rgba c) {
  Bytes g = "GIF89a";
  // The lengths are passed explicitly here and below because the literals hold zero bytes, at
  // which a plain C string would end.
  g += Bytes("\x02\x00\x02\x00\x80\x00\x00", 7);  // 2x2, global table of 2 colours
  g += Bytes{static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b)};
  g += Bytes("\x00\x00\x00", 3);                               // colour 1
  g += Bytes("\x2C\x00\x00\x00\x00\x02\x00\x02\x00\x00", 10);  // image descriptor
  // Codes start three bits wide and are read from the low bit up: 4 clears the table, 0 is one
  // pixel, 6 is the newly added pair 0 0, and 0 is the fourth pixel. The table then grows to
  // four-bit codes, and the last one, 5, ends the data.
  g += Bytes("\x02\x02\x84\x51\x00", 5);                       // LZW: four pixels of colour 0
  g += ";";
  return g;
}

// A grey PNG of w x h pixels written directly (fast for huge sizes); with
// `header_only` it stops after the header, padded with `pad` bytes.
Bytes BigGreyPng(std::uint32_t w, std::uint32_t h, bool header_only = false, std::size_t pad = 0) {
  // PNG stores its integers with the most significant byte first.
  auto be32 = [](std::uint32_t v) {
    return Bytes{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                 static_cast<char>(v)};
  };
  // Builds one PNG chunk: length, four-letter type, data, checksum. The CRC covers type and data
  // but not the length, so it starts four bytes in.
  auto chunk = [&](const char* type, const Bytes& data) {
    Bytes c = be32(static_cast<std::uint32_t>(data.size())) + type + data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(c.data() + 4), c.size() - 4);
    return c + be32(static_cast<std::uint32_t>(crc));
  };
  Bytes png = "\x89PNG\r\n\x1a\n";
  // The five bytes after the size say 8 bits per sample, greyscale, standard compression and
  // filtering, and no interlacing. One pixel is therefore one byte.
  png += chunk("IHDR", be32(w) + be32(h) + Bytes("\x08\x00\x00\x00\x00", 5));
  if (header_only) return png + Bytes(pad, '\0');
  Bytes raw;
  raw.reserve(static_cast<std::size_t>(w + 1) * h);
  // Each row starts with filter byte 0, meaning unfiltered, followed by w samples of 0x80. A 5000
  // x 4000 picture thus has 5001 * 4000 = 20,004,000 raw bytes.
  for (std::uint32_t y = 0; y < h; ++y) raw += '\0' + Bytes(w, '\x80');
  uLongf size = compressBound(raw.size());
  Bytes z(size, '\0');
  // Compression level 1 is the fastest. On return, size holds the length really written instead of
  // the upper bound, so the string is cut to it before it goes into the IDAT chunk.
  compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            raw.size(), 1);
  z.resize(size);
  return png + chunk("IDAT", z) + chunk("IEND", "");
}

struct Info {
  int w = 0, h = 0;
};
// Reads a picture's size with the fixtures' own reader, so a wrong size is not hidden by the
// module agreeing with itself. Both fields start at 0, which matches no size expected here.
Info InfoOf(const Bytes& data) {
  Info i;
  int comp = 0;
  test_images::Info(data, &i.w, &i.h, &comp);
  return i;
}

// Gives each test a fresh folder root_ for source files and names assets_ below it. assets_ is not
// created here: CopyAsset has to do that, and a test that puts files there directly creates it
// first.
class LocalImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/lumora-localimage-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    assets_ = root_ + "/assets";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes data to a file below root_, replacing an earlier one of that name, and returns its
  // path. The stream is a temporary that closes at the end of its statement, so the bytes are
  // flushed before a caller reads the path. Folders within name must already exist.
  std::string Put(const std::string& name, const Bytes& data) {
    const std::string path = root_ + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    return path;
  }
  static Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // Lists the names in the asset folder, sorted because directory order is unspecified. Comparing
  // the whole list also reveals leftovers such as a temporary file.
  std::vector<std::string> AssetNames() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(assets_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string root_, assets_;
};

// Checks the error in three ways: its kind, the code given to API callers and the exact message.
// With an empty `what`, the message must be the bare "invalid arguments" without a colon.
bool IsInvalid(const Error& err, const std::string& what) {
  return errors::Is(err, ErrInvalidArguments) &&
         api_errors::GetCode(err) == api_errors::kCodeInvalidArguments &&
         err.message() == (what.empty() ? "invalid arguments" : "invalid arguments: " + what);
}

TEST(PathSafeAssetKey, EscapesEveryOtherByteSoThatNoTwoKeysShareAName) {
  // Escapes are an underscore and two hex digits per byte: a blank is 0x20 and gives _20. The
  // underscore is itself escaped, as _5F; if it were kept, the keys "a b" and "a_20b" would both
  // become "a_20b".
  const std::pair<const char*, const char*> cases[] = {
      {"  a b/c  ", "a_20b_2Fc"},
      {"é", "_C3_A9"},
      {"Ab-9", "Ab-9"},
      {"..", "_2E_2E"},
      {"wegame:a.b", "wegame_3Aa_2Eb"},
      {"wegame:a_b", "wegame_3Aa_5Fb"},
      {"\xFF\xFE", "_FF_FE"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // Unicode blanks are trimmed
      {"   ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PathSafeAssetKey(in), want) << in;
}

TEST(PathSafeAssetKey, TheEarlierNamesReplacedEveryOtherCharacterOnce) {
  // This form loses information: "wegame:a.b" and "wegame:a_b" both become "wegame_a_b". The next
  // test covers what happens to images stored under such a shared name.
  const std::pair<const char*, const char*> cases[] = {
      {"  a b/c  ", "a_b_c"},
      {"é", "_"},      // two bytes, one character
      {"日本", "__"},  // three bytes each
      {"Ab-_9", "Ab-_9"},
      {"..", "__"},
      {"\xFF\xFE", "__"},              // bytes that are no character count one each
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // Unicode blanks are trimmed
      {"   ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LegacyPathSafeAssetKey(in), want) << in;
}

TEST_F(LocalImageTest, KeysThatSharedAFolderGetTheirOwnAndOldImagesAreStillFound) {
  const Bytes a_png = Png(8, 8, Fill(8, 8, {200, 0, 0, 255}));
  const Bytes b_png = Png(8, 8, Fill(8, 8, {0, 0, 200, 255}));
  // An icon stored by an earlier version under the shared name.
  ASSERT_FALSE(CopyAsset(assets_ + "/wegame_a_b", "icon", Put("old.png", a_png)));
  ASSERT_FALSE(CopyAsset(assets_ + "/wegame_a_b", "cover", Put("cover.png", a_png)));
  // While neither key has a folder of its own, a lookup for either one falls back to the shared
  // folder.
  for (const char* key : {"wegame:a.b", "wegame:a_b"}) {
    EXPECT_EQ(*AssetDirectory(assets_, key), assets_ + "/wegame_a_b") << key;
  }
  // Updating one owner's icon leaves the other's as it was.
  Res<std::string> dir = AssetDirectoryForUpdate(assets_, "wegame:a.b");
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, assets_ + "/wegame_3Aa_2Eb");
  ASSERT_FALSE(CopyAsset(*dir, "icon", Put("new.png", b_png)));
  EXPECT_EQ(*AssetDirectory(assets_, "wegame:a.b"), *dir);
  EXPECT_EQ(ReadAll(FindAsset(*AssetDirectory(assets_, "wegame:a.b"), "icon")->path), b_png);
  // Only an icon was copied into the new folder, yet the cover is found there, so the older
  // pictures must be carried over when a key moves. The shared folder keeps its icon for the other
  // key.
  EXPECT_EQ(ReadAll(FindAsset(*AssetDirectory(assets_, "wegame:a.b"), "cover")->path), a_png);
  EXPECT_EQ(ReadAll(FindAsset(*AssetDirectory(assets_, "wegame:a_b"), "icon")->path), a_png);
  // New keys never meet.
  ASSERT_FALSE(
      CopyAsset(*AssetDirectoryForUpdate(assets_, "wegame:x.y"), "icon", Put("x.png", a_png)));
  // Under the older naming both keys would give wegame_x_y, and this lookup would find the icon of
  // the other key.
  EXPECT_FALSE(FindAsset(*AssetDirectory(assets_, "wegame:x_y"), "icon").has_value());
}

TEST(AssetDirectory, StaysInsideTheBase) {
  // Dots and slashes are escaped like other bytes, so the key becomes a single folder name and
  // cannot climb out of the base.
  EXPECT_EQ(*AssetDirectory("/data/profiles", "../../etc"), "/data/profiles/_2E_2E_2F_2E_2E_2Fetc");
  EXPECT_EQ(*AssetDirectory("/data/profiles/", " game 1 "), "/data/profiles/game_201");
  // Keys that are empty after trimming are refused; otherwise the result would be the base folder
  // itself, shared by such keys. The last one is an ideographic space in UTF-8.
  for (const char* key : {"", "  ", "\xE3\x80\x80"}) {
    Res<std::string> dir = AssetDirectory("/data/profiles", key);
    ASSERT_FALSE(dir.has_value());
    EXPECT_TRUE(IsInvalid(dir.error(), ""));
  }
}

TEST_F(LocalImageTest, LargeCoverIsFittedAndReencodedAsJpeg) {
  const Bytes big = Png(1376, 664, Noise(1376, 664));
  // Guards the fixture: a picture at or below this size would not exercise the re-encoding this
  // test is about.
  ASSERT_GT(big.size(), kMaxUncompressedBytes);
  const std::string src = Put("big.png", big);

  ASSERT_FALSE(CopyAsset(assets_, "cover", src));
  EXPECT_EQ(AssetNames(), std::vector<std::string>{"cover.jpg"});
  const Bytes stored = ReadAll(assets_ + "/cover.jpg");
  ASSERT_GE(stored.size(), 2u);
  EXPECT_EQ(stored.substr(0, 2), "\xFF\xD8");  // JPEG
  // Both sides are halved, 1376 to 688 and 664 to 332, so the aspect is kept.
  EXPECT_EQ(InfoOf(stored).w, 688);
  EXPECT_EQ(InfoOf(stored).h, 332);

  Res<FoundAsset> found = FindAsset(assets_, "cover");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->mime_type, "image/jpeg");
  EXPECT_EQ(found->path, assets_ + "/cover.jpg");

  // An icon becomes a PNG inside 512 x 512 with its aspect kept.
  ASSERT_FALSE(CopyAsset(assets_, " Icon ", src));
  const Bytes icon = ReadAll(assets_ + "/icon.png");
  EXPECT_EQ(icon.substr(0, 4), "\x89PNG");
  EXPECT_EQ(InfoOf(icon).w, 512);
  EXPECT_EQ(InfoOf(icon).h, 247);  // 664 * 512 / 1376

  // A kind without a box cannot take a large picture; a small one it can.
  EXPECT_TRUE(IsInvalid(CopyAsset(assets_, "banner", src), "unsupported asset kind"));
  const Bytes small = Png(300, 300, Noise(300, 300));
  ASSERT_LE(small.size(), kMaxUncompressedBytes);
  // A small file is stored byte for byte, without decoding and encoding it again, so even a kind
  // without a box accepts it.
  ASSERT_FALSE(CopyAsset(assets_, "banner", Put("small.png", small)));
  EXPECT_EQ(ReadAll(assets_ + "/banner.png"), small);
}

TEST_F(LocalImageTest, StoredUnchangedCases) {
  // The extension is lower-cased; ICO files are never re-encoded.
  const Bytes photo = Jpeg(64, 64, Fill(64, 64, {10, 20, 30, 255}));
  ASSERT_FALSE(CopyAsset(assets_, "cover", Put("Photo.JPG", photo)));
  EXPECT_EQ(ReadAll(assets_ + "/cover.jpg"), photo);

  std::mt19937 rng(3);
  Bytes ico(2 << 20, '\0');
  for (char& c : ico) c = static_cast<char>(rng());
  ASSERT_FALSE(CopyAsset(assets_, "icon", Put("app.ico", ico)));
  EXPECT_EQ(ReadAll(assets_ + "/icon.ico"), ico);
  // The stored bytes are random and decode to no picture, so the colour is empty rather than an
  // error.
  EXPECT_EQ(AssetAverageColor(assets_, "icon"), "");

  struct stat st {};
  ASSERT_EQ(::stat((assets_ + "/icon.ico").c_str(), &st), 0);
  // The stored file must have the usual permissions, not the narrower ones a temporary file may
  // get. The umask can be read only by setting it, so the lambda sets 0 and puts the old value
  // back at once. With a umask of 027 the expected mode is 0640.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>([] {
                                 const mode_t m = ::umask(0);
                                 ::umask(m);
                                 return m;
                               }()));
}

TEST_F(LocalImageTest, StoringAKindReplacesOnlyThatKind) {
  fs::create_directories(assets_);
  // The names sit close to the kind "icon" on purpose: one continues it, one has no extension, and
  // one belongs to a kind that starts with "cover". Matching by prefix alone would delete them.
  for (const char* name : {"icon.png", "icon.webp", "cover_vertical.jpg", "iconic.png", "icon"}) {
    Put("assets/" + std::string(name), "old");
  }
  const Bytes pic = Png(8, 8, Fill(8, 8, {1, 2, 3, 255}));
  // The source holds PNG data under a .gif name. The stored name follows the source's extension,
  // and icon.png and icon.webp go, so that one file is left for the kind.
  ASSERT_FALSE(CopyAsset(assets_, "icon", Put("new.gif", pic)));
  EXPECT_EQ(AssetNames(),
            (std::vector<std::string>{"cover_vertical.jpg", "icon", "icon.gif", "iconic.png"}));
  EXPECT_EQ(ReadAll(assets_ + "/icon.gif"), pic);
  ASSERT_FALSE(CopyAsset(assets_, "cover", Put("c.png", pic)));
  EXPECT_EQ(ReadAll(assets_ + "/cover_vertical.jpg"), "old");

  ASSERT_FALSE(RemoveAsset(assets_, "ICON"));
  EXPECT_EQ(AssetNames(),
            (std::vector<std::string>{"cover.png", "cover_vertical.jpg", "icon", "iconic.png"}));
  // Removing from a missing or blank folder succeeds, since there is nothing to remove.
  EXPECT_FALSE(RemoveAsset(root_ + "/missing", "icon"));
  EXPECT_FALSE(RemoveAsset("  ", "icon"));
}

TEST_F(LocalImageTest, FailedStoresLeaveTheOldAsset) {
  const Bytes old_icon = Png(4, 4, Fill(4, 4, {9, 9, 9, 255}));
  ASSERT_FALSE(CopyAsset(assets_, "icon", Put("old.png", old_icon)));

  std::mt19937 rng(5);
  Bytes junk(600000, '\0');
  for (char& c : junk) c = static_cast<char>(rng());
  // A picture whose header claims 100 million pixels is refused before its
  // pixels are allocated.
  const Bytes huge = BigGreyPng(10000, 10000, true, 600000);

  struct Case {
    const char* name;
    Error err;
    Error want_is;
    const char* want;
  };
  // The stores run while this array is being built, one after another, so each has finished before
  // the loop checks its error. The asset folder is inspected only after that, which covers the
  // failures together.
  const Case cases[] = {
      {"undecodable", CopyAsset(assets_, "icon", Put("junk.png", junk)), ErrInvalidArguments,
       "invalid arguments: invalid image file"},
      {"too many pixels", CopyAsset(assets_, "icon", Put("huge.png", huge)), ErrInvalidArguments,
       "invalid arguments: image too large"},
      {"unknown type", CopyAsset(assets_, "icon", Put("a.tiff", "x")), ErrInvalidArguments,
       "invalid arguments: unsupported image type"},
      {"kind with a dot", CopyAsset(assets_, "ic.on", Put("b.png", "x")), ErrInvalidArguments,
       "invalid arguments: unsupported asset kind"},
      {"kind with a blank", CopyAsset(assets_, "ic on", Put("b.png", "x")), ErrInvalidArguments,
       "invalid arguments: unsupported asset kind"},
      {"empty kind", CopyAsset(assets_, "  ", Put("b.png", "x")), ErrInvalidArguments,
       "invalid arguments"},
      {"empty directory", CopyAsset(" ", "icon", Put("b.png", "x")), ErrInvalidArguments,
       "invalid arguments"},
      {"empty source", CopyAsset(assets_, "icon", "  "), ErrInvalidArguments, "invalid arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(errors::Is(c.err, c.want_is));
    EXPECT_EQ(c.err.message(), c.want);
    EXPECT_EQ(api_errors::GetCode(c.err), api_errors::kCodeInvalidArguments);
  }
  // A missing source keeps its system error and also maps to the file-not-found code, unlike the
  // argument errors above.
  Error missing = CopyAsset(assets_, "icon", root_ + "/missing.png");
  EXPECT_EQ(errors::ErrnoOf(missing), ENOENT);
  EXPECT_EQ(api_errors::GetCode(missing), api_errors::kCodeFileNotFound);

  EXPECT_EQ(AssetNames(), std::vector<std::string>{"icon.png"});
  EXPECT_EQ(ReadAll(assets_ + "/icon.png"), old_icon);
  // root_ serves as an asset folder here, so huge.png is found as the kind "huge". The average
  // colour refuses the claimed 100 million pixels as well.
  EXPECT_EQ(AssetAverageColor(root_, "huge"), "");
  EXPECT_EQ(AverageColor(root_ + "/huge.png"), "");
}

TEST_F(LocalImageTest, DamagedJpegsDecodeToNothing) {
  // A Huffman table segment that claims more codes than it holds (it overran
  // the table in an earlier decoder) and a file cut inside its header give
  // nothing; a file that lacks only its end marker still shows its picture.
  const Bytes bad_table("\xFF\xD8\xFF\xC4\x01\x00\x01\x05\xFF", 9);
  const Bytes photo = Jpeg(16, 16, Fill(16, 16, {200, 100, 50, 255}));
  EXPECT_EQ(AverageColor(Put("dht.jpg", bad_table)), "");
  EXPECT_EQ(AverageColor(Put("cut.jpg", photo.substr(0, 40))), "");
  EXPECT_NE(AverageColor(Put("whole.jpg", photo)), "");
  EXPECT_NE(AverageColor(Put("short.jpg", photo.substr(0, photo.size() - 2))), "");
}

TEST_F(LocalImageTest, FindAssetAndItsFileUrl) {
  const std::string dir = root_ + "/a b%";
  fs::create_directories(dir);
  // A file of the right name but an unsupported type must be passed over in favour of cover.png.
  Put("a b%/cover.txt", "text");
  const Bytes pic = Png(2, 2, Fill(2, 2, {255, 255, 255, 255}));
  Put("a b%/cover.png", pic);
  Res<FoundAsset> found = FindAsset(dir, "cover");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->path, dir + "/cover.png");
  EXPECT_EQ(found->mime_type, "image/png");

  const std::string url = AssetFileURL(dir, "cover");
  // The blank becomes %20 and the percent sign %25. Reading the URL back below shows that Read
  // undoes exactly this escaping.
  EXPECT_EQ(url, "file://" + root_ + "/a%20b%25/cover.png");
  Res<Result> read = Read(Context::Background(), url, 0);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->average_color, "#FFFFFF");

  // A relative directory gives an absolute URL.
  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  EXPECT_EQ(AssetFileURL("./a b%/", "cover"), url);
  fs::current_path(cwd);

  Res<FoundAsset> none = FindAsset(dir, "icon");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(errors::ErrnoOf(none.error()), ENOENT);
  EXPECT_FALSE(FindAsset("", "icon").has_value());
  EXPECT_EQ(errors::ErrnoOf(FindAsset(root_ + "/nowhere", "icon").error()), ENOENT);
  EXPECT_EQ(AssetFileURL(dir, "icon"), "");
  EXPECT_EQ(AssetAverageColor(dir, "icon"), "");
}

TEST_F(LocalImageTest, ReadLimitsAndPaths) {
  // Makes a file of the given size by extending an empty one, so its content reads as zeros
  // without being written.
  auto sized = [&](const std::string& name, off_t size) {
    const std::string path = Put(name, "");
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return path;
  };
  const std::string at_limit = sized("limit.png", kMaxReadBytes);
  const std::string over = sized("over.png", kMaxReadBytes + 1);
  Res<Result> ok = Read(Context::Background(), at_limit, 0);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->mime_type, "image/png");
  // Base64 writes four characters for each started group of three bytes: 10 bytes would make (10 +
  // 2) / 3 = 4 groups, or 16 characters.
  EXPECT_EQ(ok->base64_data.size(), 4u * ((kMaxReadBytes + 2) / 3));
  EXPECT_EQ(ok->average_color, "");  // zeros are no picture

  const std::string spaced = Put("a b.png", Png(1, 1, Fill(1, 1, {0, 128, 255, 255})));
  // Ten bytes that are no picture. Read takes the type from the name and succeeds at a limit of
  // 10, so undecodable content is no error; at 9 the file is one byte too large.
  const std::string pic = Put("p.webp", "0123456789");
  // The name really contains a percent sign. Decoding its URL twice would turn %2541 into %41 and
  // then into A, and look for 100A.png.
  Put("100%41.png", "percent");
  fs::create_directories(root_ + "/dir.png");
  struct Case {
    const char* name;
    std::string path;
    std::int64_t limit;
    const char* want;  // "" for success
  };
  const std::vector<Case> cases = {
      {"one byte over the default", over, 0, "invalid arguments: image too large"},
      {"above the largest limit means the largest", over, kMaxReadBytes * 2,
       "invalid arguments: image too large"},
      {"over the caller's limit", pic, 9, "invalid arguments: image too large"},
      {"at the caller's limit", pic, 10, ""},
      {"directory", root_ + "/dir.png", 0, "invalid arguments: invalid image file"},
      {"empty file", Put("empty.gif", ""), 0, "invalid arguments: invalid image file"},
      {"unknown type", Put("x.svg", "<svg/>"), 0, "invalid arguments: unsupported image type"},
      {"blank path", " \t", 0, "invalid arguments"},
      {"file URL with an escaped blank", "file://" + root_ + "/a%20b.png", 0, ""},
      {"file URL in capitals with a host", "FILE://localhost" + root_ + "/a%20b.png", 0, ""},
      // Decoded once: "%2520" is a name's own "%20", which is not "a b.png".
      {"file URL of a name with a percent sign", "file://" + root_ + "/100%2541.png", 0, ""},
      {"file URL with a bad escape", "file://" + root_ + "/a%zzb.png", 0, "invalid arguments"},
      {"file URL with a control character", "file://" + root_ + "/a\x01.png", 0,
       "invalid arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Res<Result> r = Read(Context::Background(), c.path, c.limit);
    if (*c.want == '\0') {
      ASSERT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  Res<Result> blank = Read(Context::Background(), "file://" + root_ + "/a%20b.png", 0);
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->average_color, "#0080FF");
  EXPECT_EQ(blank->base64_data.size() % 4, 0u);

  Res<Result> missing = Read(Context::Background(), root_ + "/missing.png", 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(api_errors::GetCode(missing.error()), api_errors::kCodeFileNotFound);

  // The context is cancelled before the call, and the file itself is readable, so the error can
  // come only from the context.
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  cancel();
  Res<Result> cancelled = Read(ctx, spaced, 0);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(errors::Is(cancelled.error(), context::ErrCanceled));
}

TEST_F(LocalImageTest, ReadReturnsTheBytesAsBase64) {
  const std::string path = Put("b.bmp", Bytes("\x00\x01\xFEhello", 8));
  Res<Result> r = Read(Context::Background(), path, 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->mime_type, "image/bmp");
  // Bytes 00 01 FE give "AAH+", whose plus sign marks the standard alphabet rather than the
  // URL-safe one. Eight bytes leave two in the last group, hence one "=".
  EXPECT_EQ(r->base64_data, "AAH+aGVsbG8=");
}

TEST_F(LocalImageTest, AverageColourWeightsPremultipliedColourByAlpha) {
  // Half the pixels opaque blue, half red at alpha 64 (premultiplied 0x40):
  // red weighs 64 / 319.
  std::vector<std::uint8_t> mixed = Fill(4, 2, {0, 0, 255, 255});
  // Byte 16 is where the fifth of eight pixels starts, so the second row turns red. The expected
  // red is 64 * 64 / 319 = 12.8, rounded to 0x0D, and the blue is 255 * 255 / 319 = 203.8, rounded
  // to 0xCC.
  for (std::size_t i = 16; i < mixed.size(); i += 4) {
    mixed[i] = 255;
    mixed[i + 2] = 0;
    mixed[i + 3] = 64;
  }
  struct Case {
    const char* name;
    Bytes file;
    const char* ext;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"opaque one colour", Png(3, 3, Fill(3, 3, {18, 52, 86, 255})), ".png", "#123456"},
      {"semi-transparent red", Png(5, 5, Fill(5, 5, {255, 0, 0, 128})), ".png", "#800000"},
      {"fully transparent", Png(5, 5, Fill(5, 5, {255, 0, 0, 0})), ".png", ""},
      {"mixed alpha", Png(4, 2, mixed), ".png", "#0D00CC"},
      {"BMP", Bmp(3, 2, Fill(3, 2, {200, 100, 50, 255})), ".bmp", "#C86432"},
      {"WebP", Webp(3, 2, Fill(3, 2, {1, 2, 250, 255})), ".webp", "#0102FA"},
      {"GIF", Gif({171, 205, 239, 255}), ".gif", "#ABCDEF"},
      {"not a picture", "plain text", ".png", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Put(std::string("avg") + c.ext, c.file);
    // Failure shows only as an empty string, and a plain path and its file URL must agree. Cases
    // with the same extension reuse one file, which Put overwrites.
    EXPECT_EQ(AverageColor(path), c.want);
    EXPECT_EQ(AverageColor("file://" + path), c.want);
  }
  EXPECT_EQ(AverageColor(root_ + "/missing.png"), "");
  EXPECT_EQ(AverageColor(""), "");
}

TEST_F(LocalImageTest, AverageColourPixelLimit) {
  // 5000 x 4000 is exactly the limit; one more row is over it.
  EXPECT_EQ(AverageColor(Put("at.png", BigGreyPng(5000, 4000))), "#808080");
  EXPECT_EQ(AverageColor(Put("over.png", BigGreyPng(5000, 4001))), "");
}

}  // namespace
}  // namespace lumora::platform::localimage
