// The key-value store service of the user-interface API
// (apis.lumpc.kvstore.KVStore, routes "/kvstore/..."): the user interface's
// own durable values inside the database's top-level bucket "web".
//
// Free-form routes. Texts under text keys, one nested bucket of "web" per
// namespace (the request's `bucket`, "default" when empty). Writes create the
// namespace; reads of a missing namespace find nothing. Each route runs in one
// transaction and wraps what fails inside it in its own prefix
// ("kvstore: set key-value: <cause>", ...); a failed write leaves the database
// unchanged. `List` and `Buckets` answer null for none, `BatchGet` answers {}.
//
// Record groups. Two fixed pairs of a values entry and a metadata entry in the
// namespace "default": "client-preferences" (settings, settings_meta) and
// "client-runtime" (client_runtime, client_runtime_meta). One owner at a time
// reads a group (`ReadGroup` records the owner) and replaces both entries with
// `CompareAndSwapGroup`, which applies only when the caller's token still names
// the stored content. The token is the SHA-256 (64 lower-case hex digits) over
// the two entries, each encoded as 0x00 when absent, else 0x01, its length as
// a big-endian uint64 and its bytes; "" when both are absent. A
// compare-and-swap answers code 0 with status "applied", "conflict" (stale
// token; the current record comes back) or "rejected" with error_code
// OWNERSHIP_LOST, CORRUPT_DATA or PERSISTENCE_FAILED. The free-form write
// routes never write a metadata entry or "client_runtime", and write
// "settings" only while the group's metadata is absent or says
// {"repositoryFormat":1,"accessMode":"legacy"}. The guard reads the metadata
// inside the write transaction of the write it guards.
//
// The owner table is held by the service object, in memory only: a new object
// (a restart) starts with every group free, so a compare-and-swap before a new
// `ReadGroup` is rejected with OWNERSHIP_LOST.
//
// Threads: the handlers may run on any number of request threads at once. One
// lock serialises ReadGroup, CompareAndSwapGroup and ReleaseGroup of every
// group, held across their transaction; the free-form routes rely on the
// database's transactions alone.
#pragma once

#include <memory>

#include "core/errors/error.h"
#include "ui_api/http_service/http_service.h"

namespace lumora::core::boltdb {
class Db;
}

namespace lumora::ui_api::kvstore {

// The service over `db`, with an empty owner table. `db` must outlive it and
// have the top-level bucket "web".
std::shared_ptr<http_service::Service> NewService(core::boltdb::Db& db);

// Mounts NewService over the process-wide database on the user-interface
// server.
Error Install();

}  // namespace lumora::ui_api::kvstore
