/*
 * Wraps single-bucket reads and writes in database transactions: the two reads go through View,
 * the writes through Update, and each call opens one transaction of its own. Failures leave the
 * callbacks as Error values, which the functions hand on to the caller. A missing bucket is not an
 * error in itself: the reads turn it into "nothing there", and the writes create it unless told
 * otherwise.
 */
#include "records/kvrecord/kvrecord.h"

#include "core/boltdb/boltdb.h"

namespace lumora::records::kvrecord {

namespace boltdb = core::boltdb;

Result<std::string> Get(const boltdb::Db& db, std::string_view bucket, std::string_view key) {
  std::string data;
  Error err = db.View([&](boltdb::Tx& tx) -> Error {
    Result<boltdb::Bucket> b = tx.GetBucket(bucket);
    if (!b) {
      // Folding the missing bucket into ErrNotFound lets callers test one error for "no such
      // value"; other bucket errors pass through unchanged.
      return errors::Is(b.error(), boltdb::ErrBucketNotFound) ? boltdb::ErrNotFound : b.error();
    }
    // Filled into a string declared outside the callback, so the text is still there once the
    // transaction has ended.
    ASSIGN_OR_RETURN(data, b->Get(key));
    return nullptr;
  });
  if (err) return Fail(err);
  return data;
}

Error ForEachValue(const boltdb::Db& db, std::string_view bucket,
                   const std::function<Error(std::string_view value)>& fn) {
  return db.View([&](boltdb::Tx& tx) -> Error {
    Result<boltdb::Bucket> b = tx.GetBucket(bucket);
    if (!b) return errors::Is(b.error(), boltdb::ErrBucketNotFound) ? nullptr : b.error();
    return b->ForEach([&](std::string_view, std::optional<std::string_view> value) -> Error {
      if (!value) return nullptr;  // a nested bucket
      return fn(*value);
    });
  });
}

Error Put(boltdb::Db& db, std::string_view bucket, std::string_view key, std::string_view value,
          BucketMode mode) {
  return db.Update([&](boltdb::Tx& tx) -> Error {
    // With kExisting a missing bucket comes back as ErrBucketNotFound, not as the ErrNotFound that
    // Get gives.
    ASSIGN_OR_RETURN(boltdb::Bucket b, mode == BucketMode::kCreate
                                           ? tx.CreateBucketIfNotExists(bucket)
                                           : tx.GetBucket(bucket));
    return b.Put(key, value);
  });
}

Error PutAll(boltdb::Db& db, std::string_view bucket,
             const std::vector<std::pair<std::string, std::string>>& rows) {
  return db.Update([&](boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(boltdb::Bucket b, tx.CreateBucketIfNotExists(bucket));
    // The first failing row ends the callback with its error, which keeps the earlier rows from
    // being committed.
    for (const auto& [key, value] : rows) RETURN_IF_ERROR(b.Put(key, value));
    return nullptr;
  });
}

Error Delete(boltdb::Db& db, std::string_view bucket, std::string_view key) {
  return db.Update([&](boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(boltdb::Bucket b, tx.CreateBucketIfNotExists(bucket));
    return b.Delete(key);
  });
}

Result<std::string> Encode(const nlohmann::ordered_json& j, std::string_view what) {
  try {
    return j.dump();
  } catch (const std::exception& e) {  // text that is not UTF-8
    return Fail(errors::Newf("encode {}: {}", what, e.what()));
  }
}

}  // namespace lumora::records::kvrecord
