/*
 * Wraps OpenSSL for SHA-256, HMAC, random bytes and AES-256-GCM, and converts bytes to and from
 * base64 and hex by hand. Two shared Base64 tables serve both directions of the standard and URL
 * forms, and hashing and encryption draw on algorithm objects fetched once per process. Bad input
 * (malformed text, a wrong key length, a sealed message that does not open) comes back as an
 * Error, while a failure of OpenSSL to hash, draw random bytes or encrypt aborts the process.
 * Sealing writes nonce, ciphertext and tag as one string, and opening splits it by the same two
 * sizes, so the two must change together.
 */
#include "platform/core/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/core/text.h"

namespace halvo::platform {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Sealed messages carry both sizes as overhead: 5 bytes of plaintext become 12 + 5 + 16 = 33.
// Changing either makes messages already sealed unreadable.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// One alphabet with its reverse table. Symbols decode to 0..63, so 0xFF can mark the other bytes;
// '=' and line breaks are among them and are sorted out in decodeText's slow path.
struct Base64 {
  const char* alphabet;
  bool padded;
  std::array<uint8_t, 256> decode{};

  Base64(const char* a, bool p) : alphabet(a), padded(p) {
    decode.fill(0xFF);
    for (int i = 0; i < 64; ++i) decode[static_cast<unsigned char>(a[i])] = static_cast<uint8_t>(i);
  }

  std::string encodeText(std::string_view src) const {
    std::string out;
    // Rounds up to whole groups of four: 4 input bytes give (4 + 2) / 3 * 4 = 8 symbols. Without
    // padding this may be slightly more than is used.
    out.reserve((src.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= src.size(); i += 3) {
      // The casts go through unsigned char because a plain char may be negative, and its sign bits
      // would spill over the neighbouring bytes.
      uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(src[i])) << 16 |
                   static_cast<uint32_t>(static_cast<unsigned char>(src[i + 1])) << 8 |
                   static_cast<unsigned char>(src[i + 2]);
      out += alphabet[v >> 18 & 0x3F];
      out += alphabet[v >> 12 & 0x3F];
      out += alphabet[v >> 6 & 0x3F];
      out += alphabet[v & 0x3F];
    }
    size_t rest = src.size() - i;
    if (rest == 0) return out;
    // One leftover byte makes two symbols and two make three, the missing low bits being zero. "M"
    // (0x4D) gives indexes 19 and 16: "TQ==" when padded, "TQ" when not.
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(src[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(src[i + 1])) << 8;
    out += alphabet[v >> 18 & 0x3F];
    out += alphabet[v >> 12 & 0x3F];
    if (rest == 2) {
      out += alphabet[v >> 6 & 0x3F];
      if (padded) out += '=';
    } else if (padded) {
      out += "==";
    }
    return out;
  }

  // Go's decoder, quantum by quantum, so that the reported offset of a bad byte matches.
  Result<std::string> decodeText(std::string_view src) const {
    auto corrupt = [](size_t at) {
      return Fail("illegal base64 data at input byte " + std::to_string(at));
    };
    auto isNewline = [](char c) { return c == '\n' || c == '\r'; };
    std::string out;
    out.reserve(src.size() / 4 * 3 + 3);
    size_t si = 0;
    while (true) {
      uint8_t dbuf[4] = {0, 0, 0, 0};
      size_t dlen = 4;
      bool end = false;
      for (size_t j = 0; j < 4; ++j) {
        // The input may end between groups. Within one, a single symbol carries only 6 bits, too
        // few for a byte, and the padded form requires full groups; a group cut short after two or
        // three symbols is accepted only without padding.
        if (si == src.size()) {
          if (j == 0) return out;
          if (j == 1 || padded) return corrupt(si - j);
          dlen = j;
          end = true;
          break;
        }
        char in = src[si++];
        uint8_t v = decode[static_cast<unsigned char>(in)];
        if (v != 0xFF) {
          dbuf[j] = v;
          continue;
        }
        if (isNewline(in)) {
          // A line break takes no place in the group. At j == 0 the unsigned decrement wraps
          // around and the loop's ++j brings it back to 0.
          --j;
          continue;
        }
        // si has already moved past the byte, hence si - 1 for its offset.
        if (!padded || in != '=') return corrupt(si - 1);
        // Padding: only after two or three symbols, and "==" after two.
        if (j < 2) return corrupt(si - 1);
        if (j == 2) {
          while (si < src.size() && isNewline(src[si])) ++si;
          if (si == src.size()) return corrupt(src.size());
          // The offset reported is that of the byte before the unexpected one: "TQ=A" fails at 2,
          // not 3.
          if (src[si] != '=') return corrupt(si - 1);
          ++si;
        }
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si < src.size()) return corrupt(si);  // text after the padding
        dlen = j;
        end = true;
        break;
      }
      // Unused low bits of the last symbol are dropped without a check, so "TQ==" and "TR==" both
      // decode to "M". Compare decoded bytes, not texts, when equality matters.
      uint32_t val =
          uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 | dbuf[3];
      if (dlen >= 2) out += static_cast<char>(val >> 16);
      if (dlen >= 3) out += static_cast<char>(val >> 8 & 0xFF);
      if (dlen == 4) out += static_cast<char>(val & 0xFF);
      if (end) return out;
    }
  }
};

const Base64& stdBase64() {
  static const Base64 b(kStdAlphabet, true);
  return b;
}
const Base64& urlBase64() {
  static const Base64 b(kUrlAlphabet, false);
  return b;
}

// Returns -1 for anything but a hex digit; callers must test for it before shifting the value.
int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of Go's hex.InvalidByteError ("%#U" of the byte).
std::unexpected<Error> invalidHexByte(unsigned char c) {
  std::string msg = "encoding/hex: invalid byte: U+00";
  msg += "0123456789ABCDEF"[c >> 4];
  msg += "0123456789ABCDEF"[c & 0xF];
  if (isPrint(c)) {
    msg += " '";
    appendRune(msg, c);
    msg += "'";
  }
  return Fail(msg);
}

// The length is checked up front because OpenSSL takes the key as a bare pointer and would read
// past the end of a short one. The message gives the size only, never the key.
Status checkKey(std::string_view key) {
  if (key.size() != kAesGcmKeySize) {
    return Fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  }
  return Ok();
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Ends the process, so that no caller can go on with a digest, nonce or ciphertext that was never
// properly made.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

// The algorithm objects, fetched from the provider once: OpenSSL 3 looks an algorithm up by
// name (under a lock) on every call that names it implicitly (the one-shot digest functions,
// or the legacy cipher getters passed to an init). Never freed: they live as long as the
// process.
const EVP_MD* sha256Algorithm() {
  // The static's initializer runs once even when threads race to the first call, and the null
  // check inside it means callers never receive null.
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    if (m == nullptr) fatal("SHA-256 is not available");
    return m;
  }();
  return md;
}

const EVP_CIPHER* aes256GcmAlgorithm() {
  static EVP_CIPHER* cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (c == nullptr) fatal("AES-256-GCM is not available");
    return c;
  }();
  return cipher;
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// Returns the 32 raw bytes, not hex. The init on each call resets whatever the thread's previous
// digest left in the context.
std::string sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  // One context per thread, reused: a digest costs no allocation and no algorithm look-up.
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha256Algorithm(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1) {
    fatal("SHA-256 failed");
  }
  return out;
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr ||
      EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), sha256Algorithm(), nullptr) != 1)
    fatal("SHA-256 failed");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view data) {
  // An empty piece does not change the digest, and its data pointer may be null.
  if (data.empty()) return;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1)
    fatal("SHA-256 failed");
}

// Starts a new digest after taking the result, so the object can be used for another message. A
// second finish() with no update between returns the digest of empty input.
std::string Sha256::finish() {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      EVP_DigestInit_ex2(ctx, sha256Algorithm(), nullptr) != 1)
    fatal("SHA-256 failed");
  return out;
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  unsigned int len = 0;
  // An empty key still needs a valid pointer.
  static const unsigned char kEmpty = 0;
  if (HMAC(sha256Algorithm(), key.empty() ? &kEmpty : bytes(key), static_cast<int>(key.size()),
           bytes(data), data.size(), reinterpret_cast<unsigned char*>(out.data()),
           &len) == nullptr) {
    fatal("HMAC-SHA-256 failed");
  }
  return out;
}

// The buffer starts as zeros, which is why a generator failure must abort and not return it.
std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    fatal("crypto/rand: the secure random generator failed");
  }
  return out;
}

// Only the contents are compared in constant time; a difference in length returns at once. Suited
// to values of a known fixed length, such as digests.
bool constantTimeEqual(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string base64Encode(std::string_view data) { return stdBase64().encodeText(data); }
Result<std::string> base64Decode(std::string_view text) { return stdBase64().decodeText(text); }
std::string base64UrlEncode(std::string_view data) { return urlBase64().encodeText(data); }
Result<std::string> base64UrlDecode(std::string_view text) { return urlBase64().decodeText(text); }

std::string hexEncode(std::string_view data) {
  std::string out(data.size() * 2, '\0');
  char* p = out.data();
  for (char ch : data) {
    // Unsigned, so that a byte of 0x80 or more does not give a negative index: 0xAF becomes "af".
    auto c = static_cast<unsigned char>(ch);
    *p++ = kLowerHex[c >> 4];
    *p++ = kLowerHex[c & 0xF];
  }
  return out;
}

Result<std::string> hexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  // Written as i + 1 < size because size - 1 would wrap around on empty text. With an odd length,
  // i is left on the last character for the check below.
  for (; i + 1 < text.size(); i += 2) {
    int hi = hexValue(static_cast<unsigned char>(text[i]));
    if (hi < 0) return invalidHexByte(static_cast<unsigned char>(text[i]));
    int lo = hexValue(static_cast<unsigned char>(text[i + 1]));
    if (lo < 0) return invalidHexByte(static_cast<unsigned char>(text[i + 1]));
    out += static_cast<char>(hi << 4 | lo);
  }
  // "4dz" is reported for its 'z', "4d5" for its odd length.
  if (text.size() % 2 == 1) {
    // A bad last character is the earlier problem.
    if (hexValue(static_cast<unsigned char>(text[i])) < 0) {
      return invalidHexByte(static_cast<unsigned char>(text[i]));
    }
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

Result<std::string> aesGcmSeal(std::string_view key, std::string_view plaintext,
                               std::string_view aad) {
  if (auto ok = checkKey(key); !ok) return std::unexpected(ok.error());
  // A fresh nonce for each message: GCM loses its protection when one repeats under the same key.
  // Sealing the same plaintext twice therefore gives different results.
  std::string out = randomBytes(kNonceSize);
  out.resize(kNonceSize + plaintext.size() + kTagSize);
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  auto* ct = nonce + kNonceSize;

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce read. Additional data goes in before the plaintext, through an update with no output
  // buffer, and the tag exists only after the final step.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), aes256GcmAlgorithm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), nonce) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad),
                                         static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), ct, &len, bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), ct + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, ct + plaintext.size()) != 1) {
    fatal("AES-256-GCM encryption failed");
  }
  return out;
}

// The aad must be the same bytes that were given to aesGcmSeal; it is not stored in the sealed
// text. Apart from a wrong key size, failures share one message, so the caller cannot tell a short
// input from a wrong key or altered data.
Result<std::string> aesGcmOpen(std::string_view key, std::string_view sealed,
                               std::string_view aad) {
  if (auto ok = checkKey(key); !ok) return std::unexpected(ok.error());
  auto failed = [] { return Fail("cipher: message authentication failed"); };
  // Keeps the subtraction below from wrapping around. Exactly 28 bytes is valid and holds an empty
  // plaintext.
  if (sealed.size() < kNonceSize + kTagSize) return failed();
  const size_t ctSize = sealed.size() - kNonceSize - kTagSize;
  const unsigned char* nonce = bytes(sealed);
  const unsigned char* ct = nonce + kNonceSize;
  // Copied because the control call takes a non-const pointer, while sealed is a read-only view.
  std::string tag(sealed.substr(kNonceSize + ctSize));
  std::string out(ctSize, '\0');
  auto* pt = reinterpret_cast<unsigned char*>(out.data());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), aes256GcmAlgorithm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), nonce) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad),
                                         static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), pt, &len, ct, static_cast<int>(ctSize)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return failed();
  }
  // The tag is verified only here. Until then out holds decrypted but unverified bytes, so on a
  // mismatch they are wiped and never returned.
  if (EVP_DecryptFinal_ex(ctx.get(), pt + len, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return failed();
  }
  return out;
}

}  // namespace halvo::platform
