/*
 * Checks hashes, encodings and sealing against fixed answers, exact error texts and round trips.
 * Expected binary values are mostly written as hex, so several hash and cipher tests also lean on
 * hexDecode or hexEncode, and a fault there can surface as a failure elsewhere. Random output has
 * no fixed answer and is judged by length, alphabet and distinctness instead. Error cases compare
 * the whole message, so rewording one breaks them.
 */
#include "platform/core/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace halvo::platform {
namespace {

// For literals known to be valid hex only: the error case is not handled here.
std::string unhex(std::string_view h) { return hexDecode(h).value(); }

TEST(Crypto, Sha256KnownAnswers) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256("abc"),
            unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(Crypto, Sha256InPiecesEqualsTheWhole) {
  std::string data(1 << 20, '\0');
  // i * 7 alone would repeat every 256 bytes; the i / 251 term shifts the pattern, so a block that
  // is skipped or hashed twice changes the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  Sha256 h;
  // 4093 is not a multiple of SHA-256's 64-byte block, so pieces straddle block boundaries. The
  // 1,048,576 bytes go in as 256 full pieces and a last one of 768.
  for (size_t off = 0; off < data.size(); off += 4093) h.update(std::string_view(data).substr(off, 4093));
  EXPECT_EQ(h.finish(), sha256(data));
  // finish() starts afresh.
  h.update("abc");
  EXPECT_EQ(hexEncode(h.finish()), sha256Hex("abc"));
  // With no update() since the last finish(), the digest is that of empty input, not a repeat of
  // the previous one.
  EXPECT_EQ(h.finish(), sha256(""));
}

TEST(Crypto, HmacSha256Rfc4231) {
  struct Case {
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexEncode(hmacSha256(c.key, c.data)), c.mac);
  // An empty key and empty data are valid input and still give a full-length MAC.
  EXPECT_EQ(hmacSha256("", "").size(), 32u);
}

TEST(Crypto, RandomBytesMakeGatewayTokens) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string token = base64UrlEncode(randomBytes(32));
    // 32 bytes are 256 bits; at 6 bits a character that takes 42.67, rounded up to 43 without
    // padding.
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(token.find_first_of("+/="), std::string::npos) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(randomBytes(0), "");
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("secret", "secret"));
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_FALSE(constantTimeEqual("secret", "secreT"));
  // Here one text is a prefix of the other, so a comparison that stopped at the shorter length
  // would wrongly succeed.
  EXPECT_FALSE(constantTimeEqual("secret", "secret2"));
  EXPECT_FALSE(constantTimeEqual("", "x"));
}

TEST(Crypto, Base64Rfc4648) {
  // The inputs cover each remainder modulo 3, which decides the padding. The last one, fb ff bf,
  // splits into the 6-bit values 62, 63, 62, 63, the two places where the alphabets differ.
  struct Case {
    std::string in, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.in), c.std);
    EXPECT_EQ(base64UrlEncode(c.in), c.url);
    EXPECT_EQ(base64Decode(c.std), c.in);
    EXPECT_EQ(base64UrlDecode(c.url), c.in);
  }
  // Every byte value once, including NUL and bytes that are not UTF-8. 256 leaves a remainder of 1
  // modulo 3, so the standard form also ends in padding.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64Decode(base64Encode(all)), all);
  EXPECT_EQ(base64UrlDecode(base64UrlEncode(all)), all);
  // Line breaks are skipped, as Go's decoder does.
  EXPECT_EQ(base64Decode("QUJD\r\nRA=="), "ABCD");
}

TEST(Crypto, Base64ErrorsNameTheBadByte) {
  // The offset is not always that of a wrong character. Padding cut short reports the end of the
  // text (7 for "QUJDRA="), while an incomplete last group reports where that group starts (4 for
  // "QUJDRA").
  struct Case {
    std::string in;
    bool url;
    std::string err;
  } cases[] = {
      {"QUJDRA=", false, "illegal base64 data at input byte 7"},  // padding cut short
      {"QUJDRA", false, "illegal base64 data at input byte 4"},   // padding missing
      {"QQ==x", false, "illegal base64 data at input byte 4"},    // text after padding
      {"A", false, "illegal base64 data at input byte 0"},
      {"a b", false, "illegal base64 data at input byte 1"},
      {"_-__", false, "illegal base64 data at input byte 0"},
      {"QQ==", true, "illegal base64 data at input byte 2"},  // no padding in the raw form
      {"+/+/", true, "illegal base64 data at input byte 0"},
      {"QUJDR", true, "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto r = c.url ? base64UrlDecode(c.in) : base64Decode(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.err) << c.in;
  }
}

TEST(Crypto, Hex) {
  // The length is passed because the leading NUL would otherwise end the string at once. The
  // literal is split because "A" is a hex digit and would be read as part of the \xff escape.
  EXPECT_EQ(hexEncode(std::string("\x00\xab\xff"
                                  "A",
                                  4)),
            "00abff41");
  EXPECT_EQ(hexDecode("00ABff41"), std::string("\x00\xab\xff"
                                               "A",
                                               4));
  EXPECT_EQ(hexDecode("0g").error().message(), "encoding/hex: invalid byte: U+0067 'g'");
  EXPECT_EQ(hexDecode("abc").error().message(), "encoding/hex: odd length hex string");
  // This text has both an odd length and a bad byte; the bad byte is the one reported.
  EXPECT_EQ(hexDecode("abz").error().message(), "encoding/hex: invalid byte: U+007A 'z'");
  EXPECT_EQ(hexDecode("0\n").error().message(), "encoding/hex: invalid byte: U+000A");
}

TEST(Crypto, AesGcmKnownAnswer) {
  // AES-256-GCM, all-zero key and nonce, one zero block (GCM specification, test case 14).
  std::string key(32, '\0');
  // Laid out as nonce, ciphertext, tag: 12 + 16 + 16 = 44 bytes. Only opening can be held to a
  // fixed answer, since aesGcmSeal draws a new nonce on each call.
  std::string sealed = std::string(12, '\0') + unhex("cea7403d4d606b6e074ec5d3baf39d18") +
                       unhex("d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(aesGcmOpen(key, sealed), std::string(16, '\0'));
}

TEST(Crypto, AesGcmSealsAndRefusesTampering) {
  std::string key = randomBytes(kAesGcmKeySize);
  std::string secret = "emby access token";
  auto sealed = aesGcmSeal(key, secret, "sessions");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), secret.size() + kAesGcmOverhead);
  EXPECT_EQ(aesGcmOpen(key, *sealed, "sessions"), secret);
  EXPECT_NE(aesGcmSeal(key, secret, "sessions").value(), *sealed) << "nonces must differ";
  EXPECT_EQ(aesGcmOpen(key, *aesGcmSeal(key, "")), "");

  const std::string kAuthFailed = "cipher: message authentication failed";
  // The 17-byte secret seals to 45 bytes, so the indexes are 0, 12 and 44.
  for (size_t i : {size_t{0}, size_t{12}, sealed->size() - 1}) {  // nonce, text, tag
    std::string bad = *sealed;
    bad[i] ^= 0x01;
    EXPECT_EQ(aesGcmOpen(key, bad, "sessions").error().message(), kAuthFailed) << i;
  }
  EXPECT_EQ(aesGcmOpen(key, *sealed, "other").error().message(), kAuthFailed);
  EXPECT_EQ(aesGcmOpen(randomBytes(32), *sealed, "sessions").error().message(), kAuthFailed);
  // 27 bytes is one short of the nonce and tag alone, and gives the same message as a failed tag.
  EXPECT_EQ(aesGcmOpen(key, sealed->substr(0, 27), "sessions").error().message(), kAuthFailed);
  EXPECT_EQ(aesGcmSeal("short", "x").error().message(), "crypto/aes: invalid key size 5");
  // 16 bytes would be a valid AES-128 key, but only 32-byte keys are accepted.
  EXPECT_EQ(aesGcmOpen(std::string(16, 'k'), *sealed).error().message(),
            "crypto/aes: invalid key size 16");
}

}  // namespace
}  // namespace halvo::platform
