/*
 * Reads, decodes and writes one protobuf message under a fixed bucket and key, for the record
 * templates. LoadStored builds on ReadStored and returns the error that a record remembers; on a
 * later save CheckOverwrite judges that error before Write runs. Nothing is kept here between
 * calls, and each database access is a transaction of its own.
 */
#include "records/runtime_record/runtime_record.h"

#include <google/protobuf/message.h>

#include "core/boltdb/boltdb.h"
#include "core/platformpath/platformpath.h"
#include "schema/codec.h"

namespace lumora::records::runtime_record {

namespace boltdb = core::boltdb;

boltdb::Db& ProcessDb() { return boltdb::Handle(); }

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  return core::platformpath::CleanJoin("darwin", parts);
}

Result<std::optional<std::string>> ReadStored(const boltdb::Db& db, const Names& names) {
  std::string data;
  Error err = db.View([&](boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(boltdb::Bucket bucket, tx.GetBucket(names.bucket));
    ASSIGN_OR_RETURN(data, bucket.Get(names.key));
    return nullptr;
  });
  // A missing bucket or key is the normal first run. Passed on as an error, it would make a new
  // record look unreadable.
  if (errors::Is(err, boltdb::ErrNotFound) || errors::Is(err, boltdb::ErrBucketNotFound)) {
    return std::optional<std::string>();
  }
  if (err) return Fail(err);
  return std::optional<std::string>(std::move(data));
}

Error CheckOverwrite(const boltdb::Db& db, const Names& names, const Error& failed) {
  // Bytes that did not decode are lost already: the record started empty,
  // and its saves write over them.
  if (errors::Is(failed, names.undecodable)) return nullptr;
  // The first read failed outright: read again, and write only when nothing
  // is stored.
  Result<std::optional<std::string>> stored = ReadStored(db, names);
  if (!stored) {
    // Names the second read's cause; the refusal below names the first one, because there the
    // second read succeeded.
    return errors::Wrapf(names.unread, "{} ({})", names.save_context, stored.error().message());
  }
  // Something is stored, even if it is empty, and the record in memory was made without it, so a
  // save would replace data it never saw.
  if (stored->has_value()) {
    return errors::Wrapf(names.unread, "{} ({})", names.save_context, failed.message());
  }
  return nullptr;
}

Error Write(boltdb::Db& db, const Names& names, const std::string& bytes) {
  return db.Update([&](boltdb::Tx& tx) -> Error {
    // The bucket must exist already; a missing one ends the update with its error.
    ASSIGN_OR_RETURN(boltdb::Bucket bucket, tx.GetBucket(names.bucket));
    return bucket.Put(names.key, bytes);
  });
}

Error LoadStored(const boltdb::Db& db, const Names& names, const logging::Logger& log,
                 google::protobuf::Message* out) {
  Result<std::optional<std::string>> stored = ReadStored(db, names);
  if (!stored) {
    log.WithError(stored.error()).Error(names.read_failed);
    return stored.error();
  }
  if (!stored->has_value()) {
    if (!names.absent.text.empty()) log.WithError(boltdb::ErrNotFound).Info(names.absent);
    return nullptr;
  }
  if (Error decode = schema::DecodeBinary(**stored, out); decode) {
    log.WithError(decode).Error(names.decode_failed);
    // A failed parse can leave some fields filled; clearing keeps a partial message out of use.
    out->Clear();
    // This wrapping is what CheckOverwrite matches to let a later save replace the bytes.
    return errors::Wrap(names.undecodable, decode.message());
  }
  return nullptr;
}

std::string EncodeBinary(const google::protobuf::Message& message) {
  return schema::EncodeBinary(message);
}

}  // namespace lumora::records::runtime_record
