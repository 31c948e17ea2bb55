// Credentials at rest. A credential the gateway must reuse (an Emby access token, an API key,
// a webhook address) is sealed with AES-256-GCM before it is written, so a copy of the
// database alone does not hand them out. The stored form is
//   "enc:v1:" + base64(nonce || ciphertext || tag)
// under a key derived from HALVO_SECRETS_KEY by HKDF-SHA-256 (no salt, info
// "halvo credentials v1"). The version in the prefix leaves room for another cipher or key
// later. Anything without the prefix was stored in clear by an earlier build and is read as
// it is; it is sealed the next time it is written.
#include <fmt/format.h>

#include "platform/core/crypto.h"
#include "store/store.h"

namespace halvo::store {

using platform::Wrap;

namespace {
constexpr std::string_view kKeyInfo = "halvo credentials v1";
}  // namespace

std::string Store::deriveSealKey(std::string_view secretsKey) {
  // HKDF (RFC 5869) with one output block: PRK = HMAC(zero salt, key text), then
  // OKM = HMAC(PRK, info || 0x01).
  std::string prk = platform::hmacSha256(std::string(32, '\0'), secretsKey);
  std::string info(kKeyInfo);
  info.push_back('\x01');
  return platform::hmacSha256(prk, info);
}

Result<std::string> Store::SealCredential(std::string_view clear) const {
  if (clear.empty()) return std::string();
  auto sealed = platform::aesGcmSeal(sealKey_, clear);
  if (!sealed) return Wrap("store: seal credential", sealed.error());
  std::string out(kSealedPrefix);
  out += platform::base64Encode(*sealed);
  return out;
}

Result<std::string> Store::openSealed(std::string_view stored) const {
  if (!stored.starts_with(kSealedPrefix)) return std::string(stored);
  // Whatever stops it, the text will never open with this key.
  const auto unreadable = [](const platform::Error& cause) {
    return platform::Fail(
        platform::Error::withCause("open credential: " + cause.message(), ErrCredentialUnreadable));
  };
  auto raw = platform::base64Decode(stored.substr(kSealedPrefix.size()));
  if (!raw) return unreadable(raw.error());
  auto clear = platform::aesGcmOpen(sealKey_, *raw);
  if (!clear) return unreadable(clear.error());
  return std::move(*clear);
}

std::string Store::openSettingCredential(std::string_view stored) const {
  auto clear = openSealed(stored);
  return clear ? std::move(*clear) : std::string();
}

Result<std::string> Store::OpenCredential(std::string_view stored) const {
  auto clear = openSealed(stored);
  if (!clear) return Wrap("store", clear.error());
  return clear;
}

Status Store::TryStoredCredential(const Context& ctx) {
  // The newest session's token is the likeliest to have been sealed by the key in use; the
  // settings documents hold their sealed members as JSON strings (base64 needs no escaping).
  // The prefix holds nothing that LIKE or a regular expression reads as a pattern.
  auto row = pool_.queryRow(
      ctx, fmt::format("SELECT sealed FROM ("
                       "(SELECT emby_token AS sealed, 0 AS ord FROM sessions "
                       "WHERE emby_token LIKE '{0}%' ORDER BY last_seen_at DESC LIMIT 1) UNION ALL "
                       "(SELECT substring(value::text FROM '{0}[A-Za-z0-9+/=]*'), 1 "
                       "FROM app_settings WHERE value::text LIKE '%{0}%' ORDER BY key LIMIT 1)) "
                       "tried ORDER BY ord LIMIT 1",
                       kSealedPrefix));
  if (!row) {
    if (row.error().is(platform::pg::ErrNoRows)) return platform::Ok();
    return Wrap("store: try stored credential", row.error());
  }
  std::string sealed;
  if (auto st = row->scan(sealed); !st) return Wrap("store: try stored credential", st.error());
  if (auto clear = OpenCredential(sealed); !clear) return platform::Fail(clear.error());
  return platform::Ok();
}

}  // namespace halvo::store
