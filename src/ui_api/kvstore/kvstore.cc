/*
 * Serves a key-value store kept in namespaces below the "web" bucket of a bolt database. Free-form
 * routes read and write single entries; group routes treat a pair of entries, values and metadata,
 * as one record with an owner and a token. An owner claims a group by reading it, then writes by
 * compare-and-swap with the token it last saw, and releases it at the end. Both kinds of route
 * reach the same entries, so free-form writes and deletes first pass a check that keeps them off
 * records managed by an owner. Ownership lives only in memory; the records are in the database.
 */
#include "ui_api/kvstore/kvstore.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "apis/lumpc/kvstore/kvstore.pb.h"
#include "core/boltdb/boltdb.h"
#include "core/digest/digest.h"
#include "core/logging/logging.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::ui_api::kvstore {
namespace {

namespace pb = apis::lumpc::kvstore;
namespace boltdb = core::boltdb;
using http_service::MethodTable;

// The parent of all namespaces. Nothing here creates it: reads treat its absence as an empty
// store, writes fail with ErrWebBucketNotFound.
constexpr std::string_view kWebBucket = "web";
constexpr std::string_view kDefaultNamespace = "default";

// The sentinels are made on first use and kept by reference, so repeated calls give the same
// error.
const Error& ErrKeyEmpty() {
  static const Error& e = errors::Sentinel("key cannot be empty");
  return e;
}
const Error& ErrWebBucketNotFound() {
  static const Error& e = errors::Sentinel("web bucket not found");
  return e;
}
const Error& ErrUnsupportedGroup() {
  static const Error& e = errors::Sentinel("unsupported record group");
  return e;
}
const Error& ErrGroupHasOwner() {
  static const Error& e = errors::Sentinel("record group already has an owner");
  return e;
}
const Error& ErrOwnerMismatch() {
  static const Error& e = errors::Sentinel("record group owner mismatch");
  return e;
}
const Error& ErrMetadataOwnerOnly() {
  static const Error& e = errors::Sentinel("record metadata requires the owner channel");
  return e;
}
const Error& ErrRuntimeOwnerOnly() {
  static const Error& e = errors::Sentinel("runtime records require the owner channel");
  return e;
}
const Error& ErrGroupManaged() {
  static const Error& e = errors::Sentinel("record group is managed by its owner");
  return e;
}

// Where the two entries of a record group are stored. The views point at string literals, so a
// group can be copied and kept freely.
struct RecordGroup {
  std::string_view name;
  std::string_view bucket;
  std::string_view values_key;
  std::string_view metadata_key;
};

constexpr std::string_view kRuntimeGroup = "client-runtime";
// Both groups live in "default", the namespace that free-form requests use when they name no
// bucket. A group added here is covered by CheckRawWrite through its bucket and keys, with no
// change there.
constexpr std::array<RecordGroup, 2> kRecordGroups = {{
    {"client-preferences", "default", "settings", "settings_meta"},
    {kRuntimeGroup, "default", "client_runtime", "client_runtime_meta"},
}};

// Points into the constant table, so the result stays valid for good; null means the group is
// unknown.
const RecordGroup* FindGroup(std::string_view name) {
  for (const RecordGroup& g : kRecordGroups) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

// Must be applied before CheckRawWrite, which compares namespace names: a request with an empty
// bucket and one that says "default" then meet the same protection.
std::string NamespaceOf(const std::string& bucket) {
  return bucket.empty() ? std::string(kDefaultNamespace) : bucket;
}

// The three keys of a group's metadata entry that the store reads.
struct Envelope {
  // Stays 0 when the key is absent or null, which callers refuse just like any other format but 1.
  std::int64_t repository_format = 0;
  std::string write_token;
  std::string access_mode;
};

// A JSON object whose three keys, where present and not null, have their
// types; nullopt for anything else.
std::optional<Envelope> ReadEnvelope(std::string_view text) {
  // Exceptions are off, so malformed text gives a discarded value rather than a throw out of a
  // transaction.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Envelope env;
  if (auto it = j.find("repositoryFormat"); it != j.end() && !it->is_null()) {
    // The unsigned test has to come first, because is_number_integer is also true for unsigned
    // numbers. 9223372036854775808 is one above the signed maximum and becomes -1 here; read as
    // signed directly it would not keep its value.
    if (it->is_number_unsigned()) {
      const std::uint64_t v = it->get<std::uint64_t>();
      // Beyond the signed range is no accepted format either.
      env.repository_format = v > INT64_MAX ? -1 : static_cast<std::int64_t>(v);
    } else if (it->is_number_integer()) {
      env.repository_format = it->get<std::int64_t>();
    } else {
      // Reached by strings, booleans and fractions alike; 1.0 is a floating-point number to the
      // parser and so is refused, though 1 is accepted.
      return std::nullopt;
    }
  }
  // Both text keys follow one rule: absent or null leaves the member empty, a string is copied,
  // and another type makes the whole envelope unreadable.
  for (auto [key, out] :
       {std::pair{"writeToken", &env.write_token}, std::pair{"accessMode", &env.access_mode}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  return env;
}

// Encodes an entry so that no two different pairs give the same bytes. Absent is the single byte
// 0; present is the byte 1, the length in eight bytes, highest first, and then the content. "ab"
// becomes 01, seven times 00, 02, 61, 62. The length keeps the pair "a", "bc" apart from "ab",
// "c", and the first byte keeps an empty entry apart from a missing one.
void AppendEntry(std::string& out, const std::optional<std::string>& entry) {
  if (!entry) {
    out.push_back('\x00');
    return;
  }
  out.push_back('\x01');
  const std::uint64_t n = entry->size();
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((n >> shift) & 0xff));
  out += *entry;
}

// The token that stands for the exact content of a group. It depends only on the two entries, so
// writing the same content again gives the same token. Changing the encoding would make tokens
// already held by clients conflict.
std::string GroupToken(const std::optional<std::string>& values,
                       const std::optional<std::string>& metadata) {
  // A record with neither entry has the empty token, so a first write is made with an empty
  // expected token.
  if (!values && !metadata) return std::string();
  std::string encoded;
  // 18 is twice the 9 bytes of marker and length; an absent entry needs only 1, so this is an
  // upper bound.
  encoded.reserve(18 + (values ? values->size() : 0) + (metadata ? metadata->size() : 0));
  AppendEntry(encoded, values);
  AppendEntry(encoded, metadata);
  return core::digest::Sha256Hex(encoded);
}

// The entry `key` of `bucket`; nullopt when absent.
Result<std::optional<std::string>> ReadEntry(const boltdb::Bucket& bucket, std::string_view key) {
  Result<std::string> v = bucket.Get(key);
  if (v) return std::optional<std::string>(std::move(*v));
  // Only "not found" turns into an empty optional. Other errors are passed on, so a failed read is
  // not mistaken for a missing entry.
  if (errors::Is(v.error(), boltdb::ErrNotFound)) return std::optional<std::string>();
  return Fail(v.error());
}

// The namespace `name` of "web"; nullopt when "web" or the namespace is missing.
Result<std::optional<boltdb::Bucket>> FindNamespace(const boltdb::Tx& tx, std::string_view name) {
  Result<boltdb::Bucket> web = tx.GetBucket(kWebBucket);
  if (!web) {
    // Absence at either level is a normal answer for the callers, who reply with an empty result
    // or have nothing to delete.
    if (errors::Is(web.error(), boltdb::ErrBucketNotFound)) return std::optional<boltdb::Bucket>();
    return Fail(web.error());
  }
  Result<boltdb::Bucket> ns = web->GetBucket(name);
  if (!ns) {
    if (errors::Is(ns.error(), boltdb::ErrBucketNotFound)) return std::optional<boltdb::Bucket>();
    return Fail(ns.error());
  }
  return std::optional<boltdb::Bucket>(*ns);
}

// The namespace `name` of "web", created when missing.
Result<boltdb::Bucket> OpenNamespace(boltdb::Tx& tx, std::string_view name) {
  Result<boltdb::Bucket> web = tx.GetBucket(kWebBucket);
  if (!web) {
    // The writing side, unlike FindNamespace, reports a missing "web" bucket as an error; only the
    // namespace below it is created.
    if (errors::Is(web.error(), boltdb::ErrBucketNotFound)) return Fail(ErrWebBucketNotFound());
    return Fail(web.error());
  }
  return web->CreateBucketIfNotExists(name);
}

// The group's current record, as the group routes answer it.
Result<pb::ReadGroupResponse> ReadGroupIn(const boltdb::Tx& tx, const RecordGroup& group) {
  pb::ReadGroupResponse out;
  ASSIGN_OR_RETURN(std::optional<boltdb::Bucket> ns, FindNamespace(tx, group.bucket));
  // The untouched record has an empty token, the same that GroupToken gives when the namespace
  // exists without either entry. A first compare-and-swap therefore works in both cases.
  if (!ns) return out;
  ASSIGN_OR_RETURN(std::optional<std::string> values, ReadEntry(*ns, group.values_key));
  ASSIGN_OR_RETURN(std::optional<std::string> metadata, ReadEntry(*ns, group.metadata_key));
  out.set_token(GroupToken(values, metadata));
  // The presence flags carry what the texts cannot: a missing entry and an empty one both read as
  // "".
  out.set_values_present(values.has_value());
  out.set_values(values.value_or(""));
  out.set_metadata_present(metadata.has_value());
  out.set_metadata(metadata.value_or(""));
  return out;
}

// Whether a free-form route may write or delete `key` in the namespace `name`.
Error CheckRawWrite(std::string_view name, const boltdb::Bucket& ns, std::string_view key) {
  // Runs inside the caller's transaction, so the metadata it judges by cannot change before the
  // write that follows. Keys that belong to no group, and namespaces that hold none, pass through
  // to the end.
  for (const RecordGroup& group : kRecordGroups) {
    if (group.bucket != name) continue;
    // Metadata is refused whatever its content. If it were writable here, a caller could set the
    // mode to "legacy" and so open the values entry for itself.
    if (key == group.metadata_key) return ErrMetadataOwnerOnly();
    if (key != group.values_key) continue;
    if (group.name == kRuntimeGroup) return ErrRuntimeOwnerOnly();
    ASSIGN_OR_RETURN(std::optional<std::string> metadata, ReadEntry(ns, group.metadata_key));
    // A group that has no metadata yet was never written through the group routes, so its values
    // are still open to free-form writes.
    if (!metadata) continue;
    const std::optional<Envelope> env = ReadEnvelope(*metadata);
    // Open only for a readable envelope with format 1 and mode "legacy". Metadata that cannot be
    // read counts as managed, so damage closes the entry rather than opening it.
    if (!env || env->repository_format != 1 || env->access_mode != "legacy") {
      return ErrGroupManaged();
    }
  }
  return nullptr;
}

// The modes a compare-and-swap may store, compared with case. Storing "legacy" for the preferences
// group reopens its values entry to the free-form routes; the other two close it.
bool AcceptedMode(std::string_view mode) {
  return mode == "managed" || mode == "legacy" || mode == "superseded";
}

// Holds the database by reference, so the database must outlive it. Database transactions keep the
// entries consistent, while group_mu_ guards the owners; the free-form methods need no lock of
// their own.
class Store {
 public:
  explicit Store(boltdb::Db& db) : db_(db) {}

  Result<std::unique_ptr<pb::SetResponse>> Set(const pb::SetRequest& req) {
    if (req.key().empty()) return Fail(ErrKeyEmpty());
    const std::string name = NamespaceOf(req.bucket());
    Error err = db_.Update([&](boltdb::Tx& tx) -> Error {
      // The namespace is opened first because the check needs its bucket. A refused write returns
      // an error from the callback, which rolls back a namespace created on this line as well.
      ASSIGN_OR_RETURN(boltdb::Bucket ns, OpenNamespace(tx, name));
      RETURN_IF_ERROR(CheckRawWrite(name, ns, req.key()));
      return ns.Put(req.key(), req.value());
    });
    if (err) return Fail(errors::Wrap(err, "kvstore: set key-value"));
    return std::make_unique<pb::SetResponse>();
  }

  Result<std::unique_ptr<pb::BatchSetResponse>> BatchSet(const pb::BatchSetRequest& req) {
    // An empty batch succeeds before a transaction is opened, so it creates no namespace and does
    // not notice a missing "web" bucket.
    if (req.key_values().empty()) return std::make_unique<pb::BatchSetResponse>();
    const std::string name = NamespaceOf(req.bucket());
    Error err = db_.Update([&](boltdb::Tx& tx) -> Error {
      ASSIGN_OR_RETURN(boltdb::Bucket ns, OpenNamespace(tx, name));
      // All or nothing: the first refused or empty key returns an error from the callback, and the
      // pairs already put are rolled back with it.
      for (const auto& [key, value] : req.key_values()) {
        RETURN_IF_ERROR(CheckRawWrite(name, ns, key));
        if (key.empty()) return ErrKeyEmpty();
        RETURN_IF_ERROR(ns.Put(key, value));
      }
      return nullptr;
    });
    if (err) return Fail(errors::Wrap(err, "kvstore: batch set key-values"));
    return std::make_unique<pb::BatchSetResponse>();
  }

  Result<std::unique_ptr<pb::GetResponse>> Get(const pb::GetRequest& req) const {
    if (req.key().empty()) return Fail(ErrKeyEmpty());
    auto resp = std::make_unique<pb::GetResponse>();
    Error err = db_.View([&](boltdb::Tx& tx) -> Error {
      ASSIGN_OR_RETURN(std::optional<boltdb::Bucket> ns,
                       FindNamespace(tx, NamespaceOf(req.bucket())));
      // A missing namespace or key is no error; the value stays unset and the caller gets the
      // default.
      if (!ns) return nullptr;
      ASSIGN_OR_RETURN(std::optional<std::string> value, ReadEntry(*ns, req.key()));
      if (value) resp->set_value(std::move(*value));
      return nullptr;
    });
    if (err) return Fail(errors::Wrap(err, "kvstore: get key-value"));
    return resp;
  }

  Result<std::unique_ptr<pb::BatchGetResponse>> BatchGet(const pb::BatchGetRequest& req) const {
    auto resp = std::make_unique<pb::BatchGetResponse>();
    if (req.keys().empty()) return resp;
    Error err = db_.View([&](boltdb::Tx& tx) -> Error {
      // Starts from an empty reply, so what is returned comes from this run of the callback alone.
      resp->clear_key_values();
      ASSIGN_OR_RETURN(std::optional<boltdb::Bucket> ns,
                       FindNamespace(tx, NamespaceOf(req.bucket())));
      if (!ns) return nullptr;
      for (const std::string& key : req.keys()) {
        if (key.empty()) return ErrKeyEmpty();
        ASSIGN_OR_RETURN(std::optional<std::string> value, ReadEntry(*ns, key));
        // Absent keys are left out of the map, which lets the caller tell them from keys with an
        // empty value. A key asked for twice lands on the same map entry.
        if (value) (*resp->mutable_key_values())[key] = std::move(*value);
      }
      return nullptr;
    });
    if (err) return Fail(errors::Wrap(err, "kvstore: batch get key-values"));
    return resp;
  }

  Result<std::unique_ptr<pb::DeleteResponse>> Delete(const pb::DeleteRequest& req) {
    if (req.keys().empty()) return std::make_unique<pb::DeleteResponse>();
    const std::string name = NamespaceOf(req.bucket());
    Error err = db_.Update([&](boltdb::Tx& tx) -> Error {
      // Looks the namespace up without creating it, since deleting from a missing one should leave
      // no trace and simply succeeds.
      ASSIGN_OR_RETURN(std::optional<boltdb::Bucket> ns, FindNamespace(tx, name));
      if (!ns) return nullptr;
      for (const std::string& key : req.keys()) {
        // One protected key in the list fails the call and rolls back the deletions made before
        // it.
        RETURN_IF_ERROR(CheckRawWrite(name, *ns, key));
        // The empty key is never stored, so there is nothing to delete.
        if (key.empty()) continue;
        RETURN_IF_ERROR(ns->Delete(key));
      }
      return nullptr;
    });
    if (err) return Fail(errors::Wrap(err, "kvstore: delete key-values"));
    return std::make_unique<pb::DeleteResponse>();
  }

  Result<std::unique_ptr<pb::ListResponse>> List(const pb::ListRequest& req) const {
    auto resp = std::make_unique<pb::ListResponse>();
    Error err = db_.View([&](boltdb::Tx& tx) -> Error {
      resp->clear_keys();
      ASSIGN_OR_RETURN(std::optional<boltdb::Bucket> ns,
                       FindNamespace(tx, NamespaceOf(req.bucket())));
      if (!ns) return nullptr;
      // The value is ignored, so the names of nested buckets would be listed along with plain
      // keys.
      return ns->ForEach([&](std::string_view key, std::optional<std::string_view>) -> Error {
        resp->add_keys(std::string(key));
        return nullptr;
      });
    });
    if (err) return Fail(errors::Wrap(err, "kvstore: list keys"));
    return resp;
  }

  Result<std::unique_ptr<pb::BucketsResponse>> Buckets() const {
    auto resp = std::make_unique<pb::BucketsResponse>();
    Error err = db_.View([&](boltdb::Tx& tx) -> Error {
      resp->clear_buckets();
      Result<boltdb::Bucket> web = tx.GetBucket(kWebBucket);
      if (!web) {
        // Without a "web" bucket the list is empty and the call succeeds; other errors are passed
        // on.
        return errors::Is(web.error(), boltdb::ErrBucketNotFound) ? Error() : web.error();
      }
      return web->ForEach(
          [&](std::string_view key, std::optional<std::string_view> value) -> Error {
            // In bolt an entry without a value is a nested bucket, here a namespace. Plain keys
            // directly in "web" are skipped.
            if (!value) resp->add_buckets()->set_name(std::string(key));
            return nullptr;
          });
    });
    if (err) return Fail(errors::Wrap(err, "kvstore: list buckets"));
    return resp;
  }

  Result<std::unique_ptr<pb::GroupCapabilitiesResponse>> GroupCapabilities(
      const pb::GroupCapabilitiesRequest& req) const {
    if (!FindGroup(req.group())) return Fail(ErrUnsupportedGroup());
    auto resp = std::make_unique<pb::GroupCapabilitiesResponse>();
    // Hashes the database path together with the group name, so the same group in a database at
    // another path gets a different identifier and the path itself is not sent.
    resp->set_namespace_(core::digest::Sha256Hex(db_.Path() + "/web/" + req.group()));
    resp->set_repository_format(1);
    resp->set_conditional_write(true);
    resp->set_protected_writes(true);
    resp->set_durable_flush(false);
    return resp;
  }

  // Reads a group and claims it for the caller. A claim succeeds when the group is free or already
  // held by the same owner, so an owner may read again at will; an empty owner name is refused, as
  // "" stands for no owner.
  Result<std::unique_ptr<pb::ReadGroupResponse>> ReadGroup(const pb::ReadGroupRequest& req) {
    const RecordGroup* group = FindGroup(req.group());
    if (!group) return Fail(ErrUnsupportedGroup());
    // Held until the claim is recorded, so of two callers racing for a free group just one gets
    // it.
    std::lock_guard lock(group_mu_);
    const std::string& holder = OwnerOf(*group);
    if (req.owner().empty() || (!holder.empty() && holder != req.owner())) {
      return Fail(ErrGroupHasOwner());
    }
    auto resp = std::make_unique<pb::ReadGroupResponse>();
    RETURN_IF_ERROR(db_.View([&](boltdb::Tx& tx) -> Error {
      ASSIGN_OR_RETURN(*resp, ReadGroupIn(tx, *group));
      return nullptr;
    }));
    // Recorded only after the read succeeded; a failed read leaves the ownership as it was.
    group_owners_[std::string(group->name)] = req.owner();
    return resp;
  }

  // Replaces both entries of a group if its token is still the expected one. Apart from an unknown
  // group, the outcomes are told by the status of a successful reply: "applied" with the new
  // record, "conflict" with the current one, or "rejected" with an error code and no record.
  Result<std::unique_ptr<pb::CompareAndSwapGroupResponse>> CompareAndSwapGroup(
      const pb::CompareAndSwapGroupRequest& req) {
    const RecordGroup* group = FindGroup(req.group());
    if (!group) return Fail(ErrUnsupportedGroup());
    auto resp = std::make_unique<pb::CompareAndSwapGroupResponse>();
    // Moves the reply out, so resp is null afterwards and each use must return at once.
    auto reject = [&](std::string_view code) {
      resp->set_status("rejected");
      resp->set_error_code(std::string(code));
      resp->clear_record();
      return std::move(resp);
    };
    std::lock_guard lock(group_mu_);
    // The group must have been claimed by ReadGroup before. Owners are not stored, so after a
    // restart an earlier owner is told OWNERSHIP_LOST and has to read again.
    if (req.owner().empty() || OwnerOf(*group) != req.owner()) return reject("OWNERSHIP_LOST");
    // The new metadata is checked before the transaction, so metadata the store could not read
    // back later is never written. The write token must be present, but its content is not
    // compared with anything.
    const std::optional<Envelope> env = ReadEnvelope(req.metadata());
    if (!env || env->repository_format != 1 || env->write_token.empty() ||
        !AcceptedMode(env->access_mode)) {
      return reject("CORRUPT_DATA");
    }
    Error err = db_.Update([&](boltdb::Tx& tx) -> Error {
      ASSIGN_OR_RETURN(pb::ReadGroupResponse current, ReadGroupIn(tx, *group));
      // The comparison and the two puts share one write transaction, so no other write can come
      // between them. On a mismatch the callback succeeds without writing and hands back the
      // current record, from which the caller can retry.
      if (current.token() != req.expected_token()) {
        resp->set_status("conflict");
        *resp->mutable_record() = std::move(current);
        return nullptr;
      }
      ASSIGN_OR_RETURN(boltdb::Bucket ns, OpenNamespace(tx, group->bucket));
      RETURN_IF_ERROR(ns.Put(group->values_key, req.values()));
      RETURN_IF_ERROR(ns.Put(group->metadata_key, req.metadata()));
      // Read back inside the same transaction, so the reply carries the token to expect in the
      // next swap.
      ASSIGN_OR_RETURN(pb::ReadGroupResponse written, ReadGroupIn(tx, *group));
      resp->set_status("applied");
      *resp->mutable_record() = std::move(written);
      return nullptr;
    });
    // The callback may have set "applied" before the commit failed; reject overwrites that status
    // and drops the record. The cause goes to the log, and the caller sees only the code.
    if (err) {
      logging::Named("kvstore.CompareAndSwapGroup").WithError(err).Error("transaction rolled back");
      return reject("PERSISTENCE_FAILED");
    }
    return resp;
  }

  Result<std::unique_ptr<pb::ReleaseGroupResponse>> ReleaseGroup(
      const pb::ReleaseGroupRequest& req) {
    const RecordGroup* group = FindGroup(req.group());
    if (!group) return Fail(ErrUnsupportedGroup());
    std::lock_guard lock(group_mu_);
    const std::string& holder = OwnerOf(*group);
    // Releasing a group that nobody holds succeeds, so a repeated release does no harm. Only an
    // empty name or another holder's group is refused.
    if (req.owner().empty() || (!holder.empty() && holder != req.owner())) {
      return Fail(ErrOwnerMismatch());
    }
    // The erase destroys the string that holder may refer to, so holder must not be used after it.
    group_owners_.erase(std::string(group->name));
    return std::make_unique<pb::ReleaseGroupResponse>();
  }

 private:
  // The group's owner; "" for none. Called under group_mu_.
  const std::string& OwnerOf(const RecordGroup& group) const {
    // Never destroyed: tasks may still use it while the process exits.
    static const std::string& kNone = *new std::string();
    auto it = group_owners_.find(group.name);
    return it == group_owners_.end() ? kNone : it->second;
  }

  boltdb::Db& db_;
  // Taken before a database transaction is opened, in ReadGroup and CompareAndSwapGroup alike;
  // keep that order, as the reverse in one place could deadlock.
  std::mutex group_mu_;
  // Keyed by group name, with no entry for a free group. The transparent comparison lets OwnerOf
  // search by string_view without building a string.
  std::map<std::string, std::string, std::less<>> group_owners_;  // guarded by group_mu_
};

}  // namespace

std::shared_ptr<http_service::Service> NewService(boltdb::Db& db) {
  auto store = std::make_shared<Store>(db);
  auto table = std::make_shared<MethodTable>();
  // Every handler keeps the store alive for as long as the table is mounted.
#define LUMORA_KV_METHOD(Name, Call)                                         \
  table->On<pb::Name##Request, pb::Name##Response>(                          \
      #Name,                                                                 \
      [store](const Context&, [[maybe_unused]] const pb::Name##Request& req) \
          -> Result<std::unique_ptr<pb::Name##Response>> { return store->Call; })
  // The name gives the record types as well as the text by which the table finds the method, so it
  // must match the schema; a method left out here would answer as not implemented.
  LUMORA_KV_METHOD(Set, Set(req));
  LUMORA_KV_METHOD(BatchSet, BatchSet(req));
  LUMORA_KV_METHOD(Get, Get(req));
  LUMORA_KV_METHOD(BatchGet, BatchGet(req));
  LUMORA_KV_METHOD(Delete, Delete(req));
  LUMORA_KV_METHOD(List, List(req));
  LUMORA_KV_METHOD(Buckets, Buckets());
  LUMORA_KV_METHOD(GroupCapabilities, GroupCapabilities(req));
  LUMORA_KV_METHOD(ReadGroup, ReadGroup(req));
  LUMORA_KV_METHOD(CompareAndSwapGroup, CompareAndSwapGroup(req));
  LUMORA_KV_METHOD(ReleaseGroup, ReleaseGroup(req));
#undef LUMORA_KV_METHOD
  return table;
}

// Registers the store under the full name of the first service in the schema file, on the
// process-wide database handle. The store keeps a reference to that database.
Error Install() {
  return lumpc_http::SetServiceImpl(pb::GetRequest::descriptor()->file()->service(0)->full_name(),
                                    NewService(boltdb::Handle()));
}

}  // namespace lumora::ui_api::kvstore
