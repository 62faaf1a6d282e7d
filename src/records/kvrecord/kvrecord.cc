#include "records/kvrecord/kvrecord.h"

#include "core/boltdb/boltdb.h"

namespace lumora::records::kvrecord {

namespace boltdb = core::boltdb;

Result<std::string> Get(const boltdb::Db& db, std::string_view bucket, std::string_view key) {
  std::string data;
  Error err = db.View([&](boltdb::Tx& tx) -> Error {
    Result<boltdb::Bucket> b = tx.GetBucket(bucket);
    if (!b) {
      return errors::Is(b.error(), boltdb::ErrBucketNotFound) ? boltdb::ErrNotFound : b.error();
    }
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

}  // namespace lumora::records::kvrecord
