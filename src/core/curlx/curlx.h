// What every libcurl client of the back end needs around an easy handle:
//
//   - GlobalInit: libcurl's process-wide start, once.
//   - Easy, SList: owners of an easy handle and of a header list;
//     EasyHandlesCreated counts the easy handles made so far.
//   - HeaderParser: the answer's header blocks from the lines libcurl hands to
//     CURLOPT_HEADERFUNCTION. Folded (continuation) lines join the field above
//     them; interim 1xx blocks and, when the client lets libcurl follow
//     redirects, the blocks of followed redirects are passed over, so only the
//     final block's fields count.
//   - TrustedRoots: a PEM bundle that tests set in place of the system's
//     trusted roots, given to each new handle.
//   - AbortWhenDone: a transfer callback that aborts the transfer once a
//     Context has ended (libcurl calls it at least once a second, and on
//     every read or write).
//
// The parser is not synchronised: it belongs to one transfer. The rest may be
// used from any thread.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"

namespace lumora::core::curlx {

// Root certificates that replace the system's for a client's handles while
// they are set (tests with a stand-in's CA); empty means the system's. Any
// thread.
class TrustedRoots {
 public:
  void Set(std::string pem) {
    std::lock_guard lock(mu_);
    pem_ = std::move(pem);
  }
  std::string Get() const {
    std::lock_guard lock(mu_);
    return pem_;
  }
  // CURLOPT_CAINFO_BLOB of the set roots on `easy`; nothing when none are set.
  void Apply(CURL* easy) const {
    std::lock_guard lock(mu_);
    if (pem_.empty()) return;
    // Copied by libcurl (CURL_BLOB_COPY), never written through.
    curl_blob blob{const_cast<char*>(pem_.data()), pem_.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }

 private:
  mutable std::mutex mu_;
  std::string pem_;  // guarded by mu_
};

// curl_global_init(CURL_GLOBAL_DEFAULT), once per process.
void GlobalInit();

// Owns one easy handle (curl_easy_cleanup when destroyed). Move-only.
class Easy {
 public:
  // A new handle (curl_easy_init); empty when libcurl could not make one.
  Easy();
  explicit Easy(CURL* adopt) noexcept : h_(adopt) {}
  Easy(Easy&& other) noexcept : h_(other.release()) {}
  Easy& operator=(Easy&& other) noexcept;
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  ~Easy();

  CURL* get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  CURL* release() noexcept {
    CURL* h = h_;
    h_ = nullptr;
    return h;
  }

 private:
  CURL* h_ = nullptr;
};

// How many easy handles Easy() has made in this process so far (adopted
// handles are not counted). Clients that keep handles for reuse are checked
// with it.
std::uint64_t EasyHandlesCreated();

// Owns a curl_slist (curl_slist_free_all when destroyed). Move-only.
class SList {
 public:
  SList() = default;
  SList(SList&& other) noexcept : list_(other.list_) { other.list_ = nullptr; }
  SList& operator=(SList&& other) noexcept;
  SList(const SList&) = delete;
  SList& operator=(const SList&) = delete;
  ~SList();

  // Appends a copy of `line`.
  void Append(const std::string& line);
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

struct HeaderField {
  std::string name;   // as sent
  std::string value;  // blanks (space, tab) at either end removed
};

// One header block: a status line and its fields.
struct HeaderBlock {
  int status = 0;                   // the status line's three digits; 0 before one arrived
  std::string status_text;          // what follows the status line's first blank: "404 Not Found"
  std::vector<HeaderField> fields;  // in the order received

  // The first and the last value of the field `name` (ASCII case-insensitive),
  // or null when the block has none.
  const std::string* First(std::string_view name) const;
  const std::string* Last(std::string_view name) const;
  bool Has(std::string_view name) const { return First(name) != nullptr; }
  // Every value of the field `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
};

// Reads the header lines of one transfer into blocks.
class HeaderParser {
 public:
  // `follows_redirects`: libcurl follows redirects for this transfer
  // (CURLOPT_FOLLOWLOCATION), so a 301, 302, 303, 307 or 308 block with a
  // Location field is not the final one.
  explicit HeaderParser(bool follows_redirects = false) : follows_redirects_(follows_redirects) {}

  enum class Line {
    kStatus,     // a status line: a new block begins
    kField,      // a field was added to the block
    kContinued,  // a folded line was joined to the block's last field
    kBlockEnd,   // the blank line after an interim or followed block
    kFinalEnd,   // the blank line after the final block (once per transfer)
    kIgnored,    // anything else (no colon, a fold with no field above it, a
                 // blank line after the final block)
  };

  // Takes one line as libcurl hands it over (its CR LF may be there or not).
  // Lines after the final block without a new status line (trailers) join
  // that block.
  Line Feed(std::string_view line);

  // The latest block: the one being received, and after the transfer the one
  // that answers it.
  const HeaderBlock& block() const { return block_; }
  // True once the final block has ended.
  bool final_ended() const { return final_ended_; }

  // True for a block libcurl passes over: 1xx, and (when following) a
  // redirect status with a Location field.
  static bool PassedOver(const HeaderBlock& block, bool follows_redirects);

 private:
  bool follows_redirects_;
  bool final_ended_ = false;
  HeaderBlock block_;
};

// Sets the transfer callback of `easy` (CURLOPT_XFERINFOFUNCTION) so that the
// transfer ends with CURLE_ABORTED_BY_CALLBACK once `ctx` has ended. `ctx`
// must outlive the transfer.
void AbortWhenDone(CURL* easy, const Context* ctx);

}  // namespace lumora::core::curlx
