// Hashes, MACs, random bytes, encodings and authenticated encryption over OpenSSL 3.
//
// Byte strings travel as std::string (any bytes, not necessarily UTF-8). Encodings and their
// error texts follow Go's encoding/base64 and encoding/hex.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace halvo::platform {

// SHA-256 digest: 32 raw bytes.
std::string sha256(std::string_view data);
// SHA-256 digest as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);
// SHA-256 of data that arrives in pieces (an upload, a file read in blocks), without holding
// it whole: update() with each piece in order, then finish() for the 32 raw bytes. Not
// thread-safe; not copyable.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The digest of everything given so far; the hasher then starts afresh.
  std::string finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// HMAC-SHA-256 of `data` under `key`: 32 raw bytes.
std::string hmacSha256(std::string_view key, std::string_view data);

// `n` bytes from the operating system's cryptographically secure generator. A generator that
// fails is not something the process can continue safely without (tokens and nonces would
// repeat), so a failure ends the process with a message on standard error, as Go's
// crypto/rand does.
std::string randomBytes(size_t n);

// Constant-time equality: false at once when the lengths differ; otherwise the time taken
// does not depend on where the contents differ.
bool constantTimeEqual(std::string_view a, std::string_view b) noexcept;

// Standard base64 with "=" padding (base64.StdEncoding).
std::string base64Encode(std::string_view data);
// Decodes base64.StdEncoding; carriage returns and line feeds are ignored. Fails with
// "illegal base64 data at input byte N" (N: the offset of the first bad byte).
Result<std::string> base64Decode(std::string_view text);
// URL-safe base64 without padding (base64.RawURLEncoding): 32 bytes give 43 characters.
std::string base64UrlEncode(std::string_view data);
// Decodes base64.RawURLEncoding ("=" is refused); errors as base64Decode.
Result<std::string> base64UrlDecode(std::string_view text);

// Lower-case hexadecimal.
std::string hexEncode(std::string_view data);
// Decodes hexadecimal of either case. Fails with "encoding/hex: invalid byte: U+0067 'g'"
// or "encoding/hex: odd length hex string".
Result<std::string> hexDecode(std::string_view text);

// AES-256-GCM with a fresh random 12-byte nonce and a 16-byte tag. `key` must be 32 bytes.
// The sealed form is nonce || ciphertext || tag (plaintext size + 28 bytes). `aad` is
// authenticated but not stored; open with the same `aad`.
inline constexpr size_t kAesGcmKeySize = 32;
inline constexpr size_t kAesGcmOverhead = 12 + 16;
// Fails only for a key of the wrong size ("crypto/aes: invalid key size N").
Result<std::string> aesGcmSeal(std::string_view key, std::string_view plaintext,
                               std::string_view aad = {});
// Fails with "cipher: message authentication failed" when the sealed text was altered, was
// sealed under another key or `aad`, or is too short; with the key-size error as above.
Result<std::string> aesGcmOpen(std::string_view key, std::string_view sealed,
                               std::string_view aad = {});

}  // namespace halvo::platform
