#include "platform/lazylib/lazylib.h"

#include <X11/Xlib.h>
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
extern "C" {
#include <icns.h>
}

#include <string>

namespace lumora::platform::lazylib {
namespace {

// The forwarders reach the libraries: an archive read from memory, an icon
// family refused, a display that does not exist.
TEST(LazyLibTest, ForwardersCallTheLibraries) {
  struct archive* a = archive_read_new();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(archive_read_support_format_tar(a), ARCHIVE_OK);
  std::string bytes(1024, '\0');  // an empty tar: two zero blocks
  struct Source {
    std::string* bytes;
    bool read = false;
  } src{&bytes};
  auto read = [](struct archive*, void* data, const void** buf) -> la_ssize_t {
    auto* s = static_cast<Source*>(data);
    if (s->read) return 0;
    s->read = true;
    *buf = s->bytes->data();
    return static_cast<la_ssize_t>(s->bytes->size());
  };
  ASSERT_EQ(archive_read_open(a, &src, nullptr, read, nullptr), ARCHIVE_OK)
      << archive_error_string(a);
  struct archive_entry* e = nullptr;
  EXPECT_EQ(archive_read_next_header(a, &e), ARCHIVE_EOF);
  EXPECT_EQ(archive_read_free(a), ARCHIVE_OK);

  icns_set_print_errors(0);
  unsigned char junk[4] = {'n', 'o', 'p', 'e'};  // shorter than a family's header
  icns_family_t* family = nullptr;
  EXPECT_NE(icns_import_family_data(sizeof junk, junk, &family), ICNS_STATUS_OK);

  EXPECT_EQ(XOpenDisplay(":31999"), nullptr);
}

TEST(LazyLibDeathTest, AMissingLibraryEndsTheProcessWithItsName) {
  EXPECT_DEATH(Resolve("liblumora-missing.so.0", "f"), "cannot load liblumora-missing.so.0");
  EXPECT_DEATH(Resolve("libarchive.so.13", "archive_no_such_function"),
               "cannot find archive_no_such_function");
}

}  // namespace
}  // namespace lumora::platform::lazylib
