// Forward declarations of the install engine's schema records (package
// composer.pb, proto/composer/pb/*.proto), for headers that only name them.
// Code that reads or builds a record includes the generated header itself
// ("composer/pb/manifest.pb.h", "composer/pb/download_cache.pb.h").
//
// Inside lumora::composer the records are reached as pb::Manifest and so on.
#pragma once

namespace composer::pb {
class Chunk;
class File;
class Manifest;
class DownloadCache;
class DownloadCache_DownloadCacheFile;
}  // namespace composer::pb

namespace lumora::composer {
namespace pb = ::composer::pb;
}  // namespace lumora::composer
