// Unique identifiers and random texts.
//
// `ID` makes the request, operation, event and session ids: 32 characters of
// the URL-safe Base64 alphabet (A-Z a-z 0-9 - _, no padding) encoding 24 bytes:
// the Unix time in nanoseconds, a process-wide counter (the first id gets 1) and
// 8 secure random bytes, each number most significant byte first. Ids made in
// the same nanosecond still differ in their counter bytes.
//
// `UUID` makes random version-4 UUIDs in their 36-character lower-case form.
//
// `String` makes random alphanumeric texts (request nonces, PKCE verifiers).
//
// Secure random bytes come from getrandom(2); when that fails, from
// /dev/urandom, then from OpenSSL's generator. When every source fails the call
// waits and tries again: a result never falls back to predictable bytes, and
// no call fails or ends the process (only `TrySecureRandom` answers false
// instead). Every function is safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace lumora::core::randx {

// A new unique identifier of 32 characters.
std::string ID();

// A random version-4 UUID: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", y one of
// 8, 9, a, b.
std::string UUID();

// n random characters of
// "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", each the
// character at (random byte % 62); the first eight come up slightly more often.
std::string String(std::size_t n);

// Fills `out` with secure random bytes.
void SecureRandom(std::span<std::uint8_t> out);
// One round of the sources without waiting: true when one of them filled
// `out`, false when every source failed (for callers that have a fallback
// of their own).
bool TrySecureRandom(std::span<std::uint8_t> out);

// The URL- and file-name-safe Base64 form of `data` without padding.
std::string Base64URL(std::span<const std::uint8_t> data);
// The same for bytes held in a string (chunk ids, digests).
std::string Base64URL(std::string_view data);

namespace internal {

// One source of random bytes: fills the whole span and returns true, or
// returns false.
using Source = std::function<bool(std::span<std::uint8_t>)>;

// Tries each source in turn until one fills `out`; after a round in which every
// source failed, sleeps (1 ms, doubling up to 100 ms) and starts over. Returns
// the number of rounds that failed.
int FillFrom(std::span<const Source> sources, std::span<std::uint8_t> out);

}  // namespace internal
}  // namespace lumora::core::randx
