/*
 * Gives libcurl handles and string lists an owner, and turns raw header lines into header blocks.
 * Feed takes one line at a time, starts a fresh block at each status line and tells its caller
 * whether a finished block is the final one. Look-ups by name then scan the block's fields,
 * ignoring ASCII case. A context can be tied to a transfer, so that its ending aborts the
 * transfer.
 */
#include "core/curlx/curlx.h"
#include "core/textx/textx.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace lumora::core::curlx {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The TLS library frees its global state in an exit handler by default,
// while a transfer of a libcurl worker task may still run on it (tasks are
// not joined at exit): such a process crashed on its way out, in the middle
// of a handshake. The state is kept to the end instead. The choice counts
// only when made before any other use of the library, hence at load time.
[[gnu::constructor]] void KeepTlsStateToTheEnd() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

// Relaxed order is enough, as this is only a count and no other data is published through it.
std::atomic<std::uint64_t> g_easy_created{0};

// Runs on the transferring thread; a non-zero result makes libcurl abort the transfer.
int OnTransfer(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->Done() ? 1 : 0;
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Easy::Easy() : h_(curl_easy_init()) {
  if (h_) g_easy_created.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t EasyHandlesCreated() { return g_easy_created.load(std::memory_order_relaxed); }

// Frees the handle held so far before taking over the other's; the self check keeps a self-move
// from freeing the handle it should keep.
Easy& Easy::operator=(Easy&& other) noexcept {
  if (this != &other) {
    if (h_) curl_easy_cleanup(h_);
    h_ = other.release();
  }
  return *this;
}

Easy::~Easy() {
  if (h_) curl_easy_cleanup(h_);
}

SList& SList::operator=(SList&& other) noexcept {
  if (this != &other) {
    curl_slist_free_all(list_);
    list_ = other.list_;
    other.list_ = nullptr;
  }
  return *this;
}

SList::~SList() { curl_slist_free_all(list_); }

void SList::Append(const std::string& line) {
  // On failure curl_slist_append returns null and leaves the old list intact, so overwriting list_
  // with null would leak it.
  if (curl_slist* grown = curl_slist_append(list_, line.c_str())) list_ = grown;
}

const std::string* HeaderBlock::First(std::string_view name) const {
  for (const HeaderField& f : fields) {
    if (EqualFold(f.name, name)) return &f.value;
  }
  return nullptr;
}

const std::string* HeaderBlock::Last(std::string_view name) const {
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (EqualFold(it->name, name)) return &it->value;
  }
  return nullptr;
}

std::vector<std::string> HeaderBlock::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const HeaderField& f : fields) {
    if (EqualFold(f.name, name)) out.push_back(f.value);
  }
  return out;
}

// Tells whether another block is expected after this one. With redirects followed, a 302 with a
// Location is passed over, but a 302 without one, or a 304, is final.
bool HeaderParser::PassedOver(const HeaderBlock& block, bool follows_redirects) {
  const int s = block.status;
  if (s >= 100 && s < 200) return true;
  const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
  return follows_redirects && redirect && block.Has("Location");
}

HeaderParser::Line HeaderParser::Feed(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    block_ = HeaderBlock();
    final_ended_ = false;
    const std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // "HTTP/1.1 200 OK" gives the status text "200 OK" and the status 200.
      block_.status_text = std::string(line.substr(sp + 1));
      block_.status = std::atoi(block_.status_text.substr(0, 3).c_str());
    }
    return Line::kStatus;
  }
  if (line.empty()) {
    // A blank line after the final end is not reported again; only a new status line resets this.
    if (final_ended_) return Line::kIgnored;
    if (PassedOver(block_, follows_redirects_)) return Line::kBlockEnd;
    final_ended_ = true;
    return Line::kFinalEnd;
  }
  // A folded line continues the last field: "a" followed by " b" becomes "a b".
  if (line.front() == ' ' || line.front() == '\t') {
    if (block_.fields.empty()) return Line::kIgnored;
    const std::string_view more = core::textx::TrimAny(line, core::textx::kHeaderBlanks);
    std::string& value = block_.fields.back().value;
    if (!more.empty()) {
      if (!value.empty()) value += ' ';
      value += more;
    }
    return Line::kContinued;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return Line::kIgnored;
  // Fields arriving after the final end, such as trailers, join the same block.
  block_.fields.push_back(
      {std::string(line.substr(0, colon)),
       std::string(core::textx::TrimAny(line.substr(colon + 1), core::textx::kHeaderBlanks))});
  return Line::kField;
}

// The context is not copied, so it must outlive the transfer. libcurl calls the progress function
// only when CURLOPT_NOPROGRESS is 0.
void AbortWhenDone(CURL* easy, const Context* ctx) {
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnTransfer);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, const_cast<Context*>(ctx));
}

}  // namespace lumora::core::curlx
