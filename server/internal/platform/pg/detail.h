// Driver internals shared by pg.cpp and pg_values.cpp; not for use outside them.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pg/pg.h"

namespace halvo::platform::pg::detail {

// Owns one PGresult.
struct ResultData {
  explicit ResultData(PGresult* r) : res(r) {}
  ResultData(const ResultData&) = delete;
  ResultData& operator=(const ResultData&) = delete;
  ~ResultData() { PQclear(res); }
  PGresult* res;
};

inline Rows makeRows(PGresult* r) { return Rows(std::make_shared<const ResultData>(r)); }

// The text with every spelling of a password in `secrets` masked (libpq's messages may echo
// parts of the URL).
std::string redact(std::string text, const std::vector<std::string>& secrets);
// libpq's multi-line messages on one line, without the trailing newline.
std::string oneLine(std::string_view msg);

// The server error a failed result carries, as an Error with a PgError detail.
Error serverError(const PGresult* r);

// Type OIDs the driver knows.
inline constexpr Oid kBoolOid = 16;
inline constexpr Oid kByteaOid = 17;
inline constexpr Oid kNameOid = 19;
inline constexpr Oid kInt8Oid = 20;
inline constexpr Oid kInt2Oid = 21;
inline constexpr Oid kInt4Oid = 23;
inline constexpr Oid kTextOid = 25;
inline constexpr Oid kJsonOid = 114;
inline constexpr Oid kFloat4Oid = 700;
inline constexpr Oid kFloat8Oid = 701;
inline constexpr Oid kUnknownOid = 705;
inline constexpr Oid kInt2ArrayOid = 1005;
inline constexpr Oid kInt4ArrayOid = 1007;
inline constexpr Oid kTextArrayOid = 1009;
inline constexpr Oid kVarcharArrayOid = 1015;
inline constexpr Oid kInt8ArrayOid = 1016;
inline constexpr Oid kBpcharOid = 1042;
inline constexpr Oid kVarcharOid = 1043;
inline constexpr Oid kTimestamptzOid = 1184;
inline constexpr Oid kNumericOid = 1700;
inline constexpr Oid kJsonbOid = 3802;

}  // namespace halvo::platform::pg::detail
