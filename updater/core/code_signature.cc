/*
 * Seals a bundle folder as a sorted text manifest and checks a folder against its stored, signed
 * manifest. Walk records each entry as one line, Scan sorts the entries and Serialize joins them,
 * which is all BuildManifest does. Verify reads the stored manifest once, checks the CMS signature
 * over those bytes and the signers' key usage, and only then parses it and compares it with a new
 * Scan. ReadTeamIdentifier shares ReadSignature with Verify but does not check the signature.
 */
#include "updater/core/code_signature.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/digest/digest.h"

namespace lumora::updater::codesign {
namespace {

struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(DIR* p) const { closedir(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// ERR_get_error removes the oldest entry at each call, so the reasons come out oldest first and
// the queue ends up empty. A second call for the same failure would give "unknown error".
std::string OpenSSLReason() {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

// Keeps an entry on one line with spaces only between its fields; escaping "%" as well makes the
// result reversible: "a b%" becomes "a%20b%25". The cast matters because a signed char of 0x80 or
// above would compare as negative and be escaped too.
std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f || c == '%') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else {
      out += ch;
    }
  }
  return out;
}

// Masks off the file type but keeps setuid, setgid and sticky with the permissions: 0100644 gives
// "0644".
std::string Mode(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Reads the open descriptor to its end in pieces of at most `size` bytes,
// handing each to `take` until it answers false; closes `fd` in every case.
template <typename Take>
Error ReadToEnd(int fd, const std::string& path, char* buf, std::size_t size, Take&& take) {
  for (;;) {
    const ssize_t n = read(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read error is saved first.
      const int err = errno;
      close(fd);
      return errors::PathErrorFromErrno("read", path, err);
    }
    // A false from `take` ends in success just like the end of the file, so a caller that stops
    // early must remember why, as ReadSmallFile does with too_large.
    if (n == 0 || !take(std::string_view(buf, static_cast<std::size_t>(n)))) break;
  }
  close(fd);
  return nullptr;
}

// A descriptor of the regular file at `path` (no link followed). Opened
// non-blocking and checked after the open, so an entry swapped for a pipe
// after it was looked at cannot hang a check.
Result<int> OpenRegular(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(errors::PathErrorFromErrno("open", path, errno));
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Fail(errors::Newf("{}: not a regular file", path));
  }
  return fd;
}

// `buf` must not be empty: a read of zero bytes returns 0, which ReadToEnd takes for the end of
// the file.
Result<std::string> FileDigest(const std::string& path, std::vector<char>& buf) {
  ASSIGN_OR_RETURN(const int fd, OpenRegular(path));
  core::digest::Sha256Hasher hasher;
  RETURN_IF_ERROR(ReadToEnd(fd, path, buf.data(), buf.size(), [&](std::string_view piece) {
    hasher.Update(piece);
    return true;
  }));
  return hasher.FinalHex();
}

// One manifest line keyed by its entry's path.
using Entries = std::vector<std::pair<std::string, std::string>>;

// `buf` is the read buffer, shared by every file of the walk.
Error Walk(const std::string& root, const std::string& rel, Entries& out, std::vector<char>& buf) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  const Owned<DIR> d(opendir(dir.c_str()));
  if (!d) return errors::PathErrorFromErrno("open", dir, errno);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = readdir(d.get())) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  for (const std::string& name : names) {
    const std::string child_rel = rel.empty() ? name : rel + "/" + name;
    // Writing the signature must not change what it signs, so its folder stays out of the
    // manifest. The whole relative path is compared; a folder of that name elsewhere is sealed.
    if (child_rel == kSignatureDir) continue;
    const std::string child = root + "/" + child_rel;
    struct stat st;
    // lstat describes a link itself, so a link is recorded by its target and not walked into, and
    // a link to a parent folder cannot cause a loop.
    if (lstat(child.c_str(), &st) != 0) return errors::PathErrorFromErrno("lstat", child, errno);
    if (out.size() >= kMaxEntries) return errors::Newf("{}: too many files to seal", root);
    const std::string path = Escape(child_rel);
    if (S_ISDIR(st.st_mode)) {
      // The key is the raw path, for sorting and messages; the line holds the escaped one. A
      // folder has its own line, so an empty folder is sealed too.
      out.emplace_back(child_rel, "dir " + path + " " + Mode(st.st_mode));
      RETURN_IF_ERROR(Walk(root, child_rel, out, buf));
    } else if (S_ISREG(st.st_mode)) {
      ASSIGN_OR_RETURN(const std::string digest, FileDigest(child, buf));
      out.emplace_back(child_rel, "file " + path + " " + Mode(st.st_mode) + " " + digest);
    } else if (S_ISLNK(st.st_mode)) {
      std::vector<char> target(PATH_MAX + 1);
      const ssize_t n = readlink(child.c_str(), target.data(), target.size());
      if (n < 0) return errors::PathErrorFromErrno("readlink", child, errno);
      out.emplace_back(child_rel,
                       "link " + path + " " +
                           Escape(std::string_view(target.data(), static_cast<std::size_t>(n))));
    } else {
      return errors::Newf("{}: unsupported file type: {}", root, child_rel);
    }
  }
  return nullptr;
}

Result<Entries> Scan(const std::string& bundle) {
  Entries entries;
  std::vector<char> buf(1 << 20);
  RETURN_IF_ERROR(Walk(bundle, "", entries, buf));
  // readdir promises no order, so sorting makes the manifest repeatable. Raw bytes decide: "a-b"
  // comes before "a/b", since "-" is 0x2D and "/" is 0x2F.
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string Serialize(const Entries& entries) {
  std::string out = std::string(kManifestHeader) + "\n";
  for (const auto& [path, line] : entries) {
    out += line;
    out += '\n';
  }
  return out;
}

// The whole file, at most `limit` bytes; a missing file is ENOENT.
Result<std::string> ReadSmallFile(const std::string& path, std::size_t limit) {
  ASSIGN_OR_RETURN(const int fd, OpenRegular(path));
  std::string data;
  char buf[65536];
  bool too_large = false;
  // Stopping at the first piece past the limit keeps `data` to at most `limit` plus 65536 bytes. A
  // file of exactly `limit` bytes passes.
  RETURN_IF_ERROR(ReadToEnd(fd, path, buf, sizeof buf, [&](std::string_view piece) {
    data.append(piece);
    too_large = data.size() > limit;
    return !too_large;
  }));
  if (too_large) return Fail(errors::Newf("{}: file too large", path));
  return data;
}

struct Signed {
  std::string manifest;
  Owned<CMS_ContentInfo> cms;
};

Result<Signed> ReadSignature(const std::string& bundle) {
  const std::string dir = bundle + "/" + kSignatureDir;
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(errors::Newf("{}: code object is not signed at all", bundle));
  }
  Result<std::string> manifest = ReadSmallFile(dir + "/" + kResourcesName, kMaxManifestBytes);
  Result<std::string> signature = ReadSmallFile(dir + "/" + kSignatureName, 1u << 20);
  if (!manifest || !signature) {
    return Fail(errors::Newf("{}: code object is not signed at all", bundle));
  }
  // The memory BIO reads the string's buffer in place, so `signature` must outlive it. The read
  // limits, 1 MiB here and 256 MiB for the manifest, keep the casts to int in range.
  const Owned<BIO> in(BIO_new_mem_buf(signature->data(), static_cast<int>(signature->size())));
  Owned<CMS_ContentInfo> cms(in ? d2i_CMS_bio(in.get(), nullptr) : nullptr);
  if (!cms) {
    return Fail(errors::Newf("{}: invalid signature (the signature cannot be read: {})", bundle,
                             OpenSSLReason()));
  }
  return Signed{std::move(*manifest), std::move(cms)};
}

// The first line of each entry, by path, of a sealed manifest.
Result<std::map<std::string, std::string>> ParseSealed(const std::string& bundle,
                                                       const std::string& text) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  bool header = true;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (header) {
      if (line != kManifestHeader) {
        return Fail(errors::Newf("{}: invalid signature (unknown resource seal)", bundle));
      }
      header = false;
      continue;
    }
    // The path is the field between the first two spaces, as Escape leaves no space inside it:
    // "file a%20b 0644 ..." gets the key "a%20b". Keys stay escaped, so lookups must escape the
    // path from disk.
    const std::size_t a = line.find(' ');
    const std::size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b == std::string::npos) {
      return Fail(errors::Newf("{}: invalid signature (damaged resource seal)", bundle));
    }
    out.emplace(line.substr(a + 1, b - a - 1), line);
  }
  if (header) return Fail(errors::Newf("{}: invalid signature (empty resource seal)", bundle));
  return out;
}

// The unescaped path of a manifest path field.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const std::string hex(s.substr(i + 1, 2));
      out += static_cast<char>(std::strtol(hex.c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

Result<std::string> BuildManifest(const std::string& bundle) {
  ASSIGN_OR_RETURN(const Entries entries, Scan(bundle));
  return Serialize(entries);
}

Error Verify(const std::string& bundle, const std::string& anchor_pem_path) {
  struct stat st;
  if (stat(bundle.c_str(), &st) != 0) return errors::PathErrorFromErrno("stat", bundle, errno);
  if (!S_ISDIR(st.st_mode)) return errors::Newf("{}: code object is not signed at all", bundle);
  ASSIGN_OR_RETURN(Signed sig, ReadSignature(bundle));

  ERR_clear_error();
  const Owned<X509_STORE> store(X509_STORE_new());
  if (!store || X509_STORE_load_file(store.get(), anchor_pem_path.c_str()) != 1) {
    return errors::Newf("cannot read the trust anchor {}: {}", anchor_pem_path, OpenSSLReason());
  }
  // Code-signing certificates are judged below; the CMS default would ask
  // for an e-mail signing purpose.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  const Owned<BIO> content(
      BIO_new_mem_buf(sig.manifest.data(), static_cast<int>(sig.manifest.size())));
  // CMS_BINARY turns off the conversion of line ends, so the exact manifest bytes are checked. No
  // certificates are passed in, so the signer's must come from the signature itself.
  if (CMS_verify(sig.cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1) {
    return errors::Newf("{}: invalid signature (code or signature have been modified: {})", bundle,
                        OpenSSLReason());
  }
  // Valid only after a successful CMS_verify, which ties each signer to its certificate. The
  // certificates still belong to sig.cms, so only the stack is freed, on both ways out.
  STACK_OF(X509)* signers = CMS_get0_signers(sig.cms.get());
  const int count = signers ? sk_X509_num(signers) : 0;
  for (int i = 0; i < count; ++i) {
    X509* leaf = sk_X509_value(signers, i);
    const uint32_t xku = X509_get_extended_key_usage(leaf);
    // For a certificate without the extension X509_get_extended_key_usage returns all bits set, so
    // the XKU_CODE_SIGN test alone would pass it; the flag makes the extension itself required.
    if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) == 0 || (xku & XKU_CODE_SIGN) == 0) {
      sk_X509_free(signers);
      return errors::Newf("{}: invalid signature (the signing certificate is not for code signing)",
                          bundle);
    }
  }
  sk_X509_free(signers);
  if (count == 0) return errors::Newf("{}: invalid signature (no signer)", bundle);

  ASSIGN_OR_RETURN(const auto sealed, ParseSealed(bundle, sig.manifest));
  Result<Entries> scanned = Scan(bundle);
  if (!scanned) {
    return errors::Newf("{}: a sealed resource is missing or invalid\n{}", bundle,
                        scanned.error().message());
  }
  auto failed = [&](std::string_view what, const std::string& path) {
    return errors::Newf("{}: a sealed resource is missing or invalid\n{}: {}", bundle, what, path);
  };
  std::size_t matched = 0;
  for (const auto& [path, line] : *scanned) {
    const auto it = sealed.find(Escape(path));
    if (it == sealed.end()) return failed("file added", path);
    // The line starts with the kind of entry, so a file replaced by a link at the same path is
    // reported as modified, not as added or missing.
    if (it->second != line) return failed("file modified", path);
    ++matched;
  }
  // Paths on disk are unique and each has matched its own sealed line by now, so a lower count
  // means missing entries: 9 matched of 10 sealed leaves one to name. The lookup map is built only
  // in that case.
  if (matched != sealed.size()) {
    std::map<std::string, bool> present;
    for (const auto& [path, line] : *scanned) present.emplace(Escape(path), true);
    for (const auto& [path, line] : sealed) {
      if (present.count(path) == 0) return failed("file missing", Unescape(path));
    }
  }
  return nullptr;
}

Result<std::optional<std::string>> ReadTeamIdentifier(const std::string& bundle) {
  ASSIGN_OR_RETURN(Signed sig, ReadSignature(bundle));
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(sig.cms.get());
  if (infos == nullptr || sk_CMS_SignerInfo_num(infos) < 1) {
    return Fail(errors::Newf("{}: invalid signature (no signer)", bundle));
  }
  CMS_SignerInfo* info = sk_CMS_SignerInfo_value(infos, 0);
  STACK_OF(X509)* certs = CMS_get1_certs(sig.cms.get());
  X509* leaf = nullptr;
  // CMS_verify has not run here, so no certificate is tied to the signer yet; the one matching the
  // first signer's identifier is searched for. A result of 0 means a match.
  for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
    if (CMS_SignerInfo_cert_cmp(info, sk_X509_value(certs, i)) == 0) {
      leaf = sk_X509_value(certs, i);
      break;
    }
  }
  std::optional<std::string> team;
  // `leaf` points into `certs`, so the outcome is noted before the stack and its certificates are
  // released.
  bool found = leaf != nullptr;
  if (leaf != nullptr) {
    X509_NAME* subject = X509_get_subject_name(leaf);
    // Starting at -1 searches from the first subject entry, so the first of several OUs is used.
    // Without one, `team` stays empty and the call still succeeds.
    const int at = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
    if (at >= 0) {
      ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
      unsigned char* utf8 = nullptr;
      const int n = ASN1_STRING_to_UTF8(&utf8, value);
      if (n >= 0) team = std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
      OPENSSL_free(utf8);
    }
  }
  sk_X509_pop_free(certs, X509_free);
  if (!found) return Fail(errors::Newf("{}: invalid signature (no signing certificate)", bundle));
  return team;
}

}  // namespace lumora::updater::codesign
