// The libarchive functions the back end calls, from libarchive opened on first
// use.
#include <archive.h>
#include <archive_entry.h>

#include "platform/lazylib/lazylib.h"

// Fixes the soname for this file, so the first call to any of these functions opens the library
// and the others reuse its handle. Parameter lists and arguments are each wrapped in parentheses
// so that their commas do not split the macro's arguments. The parameters need names because args
// refers to them. A signature that disagrees with archive.h fails to compile, but two swapped
// arguments of the same type would not be noticed.
#define ARCHIVE_FORWARD(ret, name, params, args) \
  LUMORA_LAZYLIB_FORWARD("libarchive.so.13", ret, name, params, args)

extern "C" {

// C linkage gives these definitions the plain names that callers compiled against archive.h refer
// to. This line, for example, becomes a function whose static pointer is set by
// Resolve("libarchive.so.13", "archive_read_new") on the first call; later calls go straight
// through the pointer. C++ makes that initialisation safe when several threads arrive together. A
// further libarchive function needs a line of its own here before code that links only
// lumora_lazylib can call it.
ARCHIVE_FORWARD(struct archive*, archive_read_new, (void), ())
ARCHIVE_FORWARD(int, archive_read_free, (struct archive * a), (a))
ARCHIVE_FORWARD(int, archive_read_support_filter_all, (struct archive * a), (a))
ARCHIVE_FORWARD(int, archive_read_support_format_all, (struct archive * a), (a))
ARCHIVE_FORWARD(int, archive_read_support_format_tar, (struct archive * a), (a))
ARCHIVE_FORWARD(int, archive_read_support_format_zip, (struct archive * a), (a))
ARCHIVE_FORWARD(int, archive_read_support_format_zip_seekable, (struct archive * a), (a))
ARCHIVE_FORWARD(int, archive_read_append_filter, (struct archive * a, int code), (a, code))
ARCHIVE_FORWARD(int, archive_read_open,
                (struct archive * a, void* data, archive_open_callback* open,
                 archive_read_callback* read, archive_close_callback* close),
                (a, data, open, read, close))
ARCHIVE_FORWARD(int, archive_read_open_filename,
                (struct archive * a, const char* file, size_t block_size), (a, file, block_size))
ARCHIVE_FORWARD(int, archive_read_next_header, (struct archive * a, struct archive_entry** e),
                (a, e))
ARCHIVE_FORWARD(la_ssize_t, archive_read_data, (struct archive * a, void* buf, size_t size),
                (a, buf, size))
ARCHIVE_FORWARD(int, archive_read_data_block,
                (struct archive * a, const void** buf, size_t* size, la_int64_t* offset),
                (a, buf, size, offset))
ARCHIVE_FORWARD(const char*, archive_error_string, (struct archive * a), (a))

ARCHIVE_FORWARD(struct archive*, archive_write_disk_new, (void), ())
ARCHIVE_FORWARD(int, archive_write_disk_set_options, (struct archive * a, int flags), (a, flags))
ARCHIVE_FORWARD(int, archive_write_header, (struct archive * a, struct archive_entry* e), (a, e))
ARCHIVE_FORWARD(la_ssize_t, archive_write_data_block,
                (struct archive * a, const void* buf, size_t size, la_int64_t offset),
                (a, buf, size, offset))
ARCHIVE_FORWARD(int, archive_write_finish_entry, (struct archive * a), (a))
ARCHIVE_FORWARD(int, archive_write_close, (struct archive * a), (a))
ARCHIVE_FORWARD(int, archive_write_free, (struct archive * a), (a))

ARCHIVE_FORWARD(const char*, archive_entry_pathname, (struct archive_entry * e), (e))
ARCHIVE_FORWARD(void, archive_entry_set_pathname, (struct archive_entry * e, const char* name),
                (e, name))
ARCHIVE_FORWARD(__LA_MODE_T, archive_entry_filetype, (struct archive_entry * e), (e))
ARCHIVE_FORWARD(__LA_MODE_T, archive_entry_perm, (struct archive_entry * e), (e))
ARCHIVE_FORWARD(la_int64_t, archive_entry_size, (struct archive_entry * e), (e))
ARCHIVE_FORWARD(const char*, archive_entry_hardlink, (struct archive_entry * e), (e))
ARCHIVE_FORWARD(const char*, archive_entry_symlink, (struct archive_entry * e), (e))
ARCHIVE_FORWARD(const char*, archive_entry_pathname_utf8, (struct archive_entry * e), (e))
ARCHIVE_FORWARD(const char*, archive_entry_hardlink_utf8, (struct archive_entry * e), (e))
ARCHIVE_FORWARD(const char*, archive_entry_symlink_utf8, (struct archive_entry * e), (e))

}  // extern "C"
