// The pending files of a log-service client. Module-private.
//
// A pending file is a sequence of records: the length n of a serialised
// sls.Event (unsigned 32-bit little-endian, 1 to 10 MiB) and those n bytes.
// Beside the cache file a client keeps, all named ".sls-<kind>-<sha256 of the
// cache file's base name>-<unix ns>-<random><suffix>":
//   - pending segments (kind "pending", ".pending"): the shutdown's file when
//     the cache file may still hold unread events;
//   - staging files (kind "ready", ".staging"), renamed to ".pending" when
//     complete, which makes them ready files;
//   - write files (kind "write", ".staging"): a shutdown file being written,
//     renamed over its target when complete.
// Leftover staging and write files (a crash) are deleted at the next load.
// Records refused by ValidatePending go to "<source>.identity-quarantine.<ns>",
// which is never read again; each load keeps only the newest
// kKeptSetAsideFiles of them (and of the "<source>.damaged.<ns>" files that
// earlier versions set aside). A file with a damaged record fails as a whole
// and stays as it is, to be tried again at the next start.
//
// Recovery: every file (the cache file, then pending segments, then ready
// files) is copied record by record into a new ready file and deleted; ready
// files are then read up to 100 events at a time and deleted at their end.
// All of it runs on the client's consumer task; the shutdown steps run after
// that task has ended.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "track/sls/internal/impl.h"

namespace lumora::track::sls::internal {

inline constexpr std::uint32_t kMaxRecord = 10485760;

inline constexpr std::size_t kKeptSetAsideFiles = 5;

inline const Error& ErrRecoveryStopped = errors::Sentinel("pending recovery stopped");

// One record of `f`: the event (from_file set) and the raw record bytes; none
// at the very end of the file.
struct Record {
  EventPtr event;
  std::string raw;
};
Result<std::optional<Record>> ReadPendingEvent(std::FILE* f);

// The record of one event.
std::string EncodeRecord(const Event& event);

// Writes the events as records, replacing the file's content: written into a
// new file beside it (a write file of the client whose cache file is `owner`;
// default: `path`), forced to disk and renamed over it.
Error WriteEventsToFile(const std::string& path, const std::vector<EventPtr>& events,
                        const std::string& owner = "");

std::string SegmentPrefix(const std::string& cache_file, std::string_view kind);

// Of the files named `names` in the cache file's directory, deletes the
// client's set-aside files beyond the newest kKeptSetAsideFiles of each kind
// (newest by their stamp). Run by LoadPendingEvents.
void PruneSetAsideFiles(const std::string& cache_file, const std::vector<std::string>& names);
// A new, empty file named prefix + ns + "-" + random + suffix (mode 0600).
Result<std::string> CreateCacheSegment(const std::string& cache_file, std::string_view kind,
                                       std::string_view suffix);

void LoadPendingEvents(Client::Impl& c);
void FillRecovered(Client::Impl& c);
EventPtr TakeRecoveredEvent(Client::Impl& c);
void PreserveUnreadRecovery(Client::Impl& c);
// The ready file made of `path`, or none when nothing of it was kept.
Result<std::optional<std::string>> NormalizePendingFile(Client::Impl& c, const std::string& path);
// At shutdown: writes the unsent events to the cache file, or to a new pending
// segment when the cache file may still hold unread events.
void WriteShutdownFile(Client::Impl& c, const std::vector<EventPtr>& events);

}  // namespace lumora::track::sls::internal
