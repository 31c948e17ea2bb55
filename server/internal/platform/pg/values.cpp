// Parameters and row reads in PostgreSQL's binary wire formats, which round-trip every value
// exactly and do not depend on session settings (DateStyle, bytea_output, extra_float_digits).
#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/pg/detail.h"

namespace halvo::platform::pg {

using namespace detail;

namespace {

// Microseconds between the Unix epoch and PostgreSQL's (2000-01-01 UTC).
constexpr std::int64_t kPgEpochMicros = 946'684'800'000'000;

// Appends v in network byte order: the shift goes 24, 16, 8, 0 and the cast keeps the low byte, so
// 300 becomes 00 00 01 2C. It never clears b, so callers build a message by calling it in field
// order.
void putU32(std::string& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
}
// Signed integers and doubles arrive here as their 64-bit pattern, so the sign needs no handling
// of its own.
void putU64(std::string& b, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
}

// Folds n big-endian bytes into an integer, so 01 2C gives 1 * 256 + 44 = 300. The cast to
// unsigned char matters: where char is signed, a byte from 0x80 up would otherwise spread ones
// over the higher bits. n may be at most 8, and the caller must already know that n bytes are
// there.
std::uint64_t getBE(const char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
// Narrowing to the signed type of the same width restores the sign: FF FF is read as 65535 and
// becomes -1.
std::int16_t getI16(const char* p) { return static_cast<std::int16_t>(getBE(p, 2)); }
std::int32_t getI32(const char* p) { return static_cast<std::int32_t>(getBE(p, 4)); }
std::int64_t getI64(const char* p) { return static_cast<std::int64_t>(getBE(p, 8)); }

// One-dimensional array in binary form; NULL elements when `hasNull`.
class ArrayWriter {
 public:
  // The header comes first and states the element count and whether NULLs occur, so both must be
  // known before any element is added, and n must equal the number of add and addNull calls that
  // follow. An empty array has zero dimensions and ends after the element type, 12 bytes in;
  // otherwise the count and lower bound bring the header to 20.
  ArrayWriter(std::uint32_t elemOid, std::size_t n, bool hasNull) {
    putU32(buf_, n == 0 ? 0 : 1);
    putU32(buf_, hasNull ? 1 : 0);
    putU32(buf_, elemOid);
    if (n > 0) {
      putU32(buf_, static_cast<std::uint32_t>(n));
      putU32(buf_, 1);  // lower bound
    }
  }
  // Each element is its length followed by its bytes: "ab" is written as 00 00 00 02 61 62.
  void add(std::string_view v) {
    putU32(buf_, static_cast<std::uint32_t>(v.size()));
    buf_.append(v);
  }
  // All ones is the length -1, which marks NULL and has no bytes after it. An empty string differs
  // by having length 0.
  void addNull() { putU32(buf_, 0xFFFFFFFFu); }
  // Moves the buffer out, so the writer is finished after this call.
  std::string take() { return std::move(buf_); }

 private:
  std::string buf_;
};

}  // namespace

// --- Param -------------------------------------------------------------------------------------

Param::Param(std::string_view s) : null_(false), bytes_(s) {
  // Text goes in text format, which libpq sends up to the first NUL: refuse rather than cut.
  if (s.find('\0') != std::string_view::npos) invalid_ = "text parameter contains a NUL byte";
}

// The null test must come before the string_view is built, because that would measure the string
// through the pointer. With null, the members keep the defaults given by the class.
Param::Param(const char* s) {
  if (s != nullptr) *this = Param(std::string_view(s));
}

// The type and the width of the bytes must agree, here int4 and four bytes. putU32 appends, so
// bytes_ has to be empty on entry.
void Param::setInt4(std::int32_t v) {
  oid_ = kInt4Oid;
  binary_ = true;
  null_ = false;
  putU32(bytes_, static_cast<std::uint32_t>(v));
}

// As with setInt4, bytes_ must be empty on entry; the server expects exactly eight bytes for int8.
void Param::setInt8(std::int64_t v) {
  oid_ = kInt8Oid;
  binary_ = true;
  null_ = false;
  putU64(bytes_, static_cast<std::uint64_t>(v));
}

void Param::setBool(bool v) {
  oid_ = kBoolOid;
  binary_ = true;
  null_ = false;
  bytes_.assign(1, v ? '\1' : '\0');
}

// Sends the bit pattern itself, so no digits are lost and NaN, infinities and negative zero need
// no special case. 1.0 goes out as 3F F0 and six zero bytes.
Param::Param(double v) : oid_(kFloat8Oid), binary_(true), null_(false) {
  putU64(bytes_, std::bit_cast<std::uint64_t>(v));
}

// The bytes are copied into bytes_, so the caller's buffer need not outlive the Param.
Param::Param(std::span<const std::uint8_t> bytes)
    : oid_(kByteaOid),
      binary_(true),
      null_(false),
      bytes_(reinterpret_cast<const char*>(bytes.data()), bytes.size()) {}

// For binary data held in a string. It goes through the span constructor and not the text one, so
// NUL bytes are allowed.
Param Param::bytea(std::string_view bytes) {
  return Param(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size()));
}

// Starts from a NULL parameter and then fills in type, format and bytes. The JSON is not parsed
// here; the server does that. The text {} is sent as the three bytes 01 7B 7D, and Row::read takes
// the leading byte off again.
Param Param::jsonb(std::string_view rawJson) {
  Param p(std::nullopt);
  p.oid_ = kJsonbOid;
  p.binary_ = true;
  p.null_ = false;
  p.bytes_.reserve(rawJson.size() + 1);
  p.bytes_.push_back('\1');  // jsonb binary format version
  p.bytes_.append(rawJson);
  return p;
}

// The elements cannot be NULL here, hence the fixed false. An empty span still sends a typed,
// empty text[] and not a NULL.
Param::Param(std::span<const std::string> texts)
    : oid_(kTextArrayOid), binary_(true), null_(false) {
  ArrayWriter w(kTextOid, texts.size(), false);
  for (const auto& t : texts) w.add(t);
  bytes_ = w.take();
}

Param::Param(const std::vector<std::string_view>& texts)
    : oid_(kTextArrayOid), binary_(true), null_(false) {
  ArrayWriter w(kTextOid, texts.size(), false);
  for (auto t : texts) w.add(t);
  bytes_ = w.take();
}

Param::Param(const std::vector<std::optional<std::string>>& texts)
    : oid_(kTextArrayOid), binary_(true), null_(false) {
  // Two passes are needed because the NULL flag stands in the header, ahead of the first element.
  bool hasNull = false;
  for (const auto& t : texts) hasNull = hasNull || !t;
  ArrayWriter w(kTextOid, texts.size(), hasNull);
  for (const auto& t : texts) {
    if (t) {
      w.add(*t);
    } else {
      w.addNull();
    }
  }
  bytes_ = w.take();
}

Param::Param(const std::vector<std::int64_t>& values)
    : oid_(kInt8ArrayOid), binary_(true), null_(false) {
  ArrayWriter w(kInt8Oid, values.size(), false);
  for (auto v : values) {
    // Each number is encoded on its own first, since add() needs the finished bytes to write their
    // length, which is 8 for every element.
    std::string e;
    putU64(e, static_cast<std::uint64_t>(v));
    w.add(e);
  }
  bytes_ = w.take();
}

// Moves the count from the Unix epoch to PostgreSQL's: 2000-01-01 UTC becomes 0 and 1970-01-01 UTC
// becomes -946684800000000.
void Param::setTimestamp(Timestamp t) {
  oid_ = kTimestamptzOid;
  binary_ = true;
  null_ = false;
  std::int64_t us = t.time_since_epoch().count();
  // Tested before the subtraction, since signed overflow is undefined behaviour and cannot be
  // detected afterwards. On failure invalid_ holds the reason and no bytes are written.
  if (us < std::numeric_limits<std::int64_t>::min() + kPgEpochMicros) {
    invalid_ = "timestamp out of range";
    return;
  }
  putU64(bytes_, static_cast<std::uint64_t>(us - kPgEpochMicros));
}

Param::Param(const Time& t) { setTimestamp(Timestamp(std::chrono::microseconds(t.unixMicro()))); }

void Batch::queue(std::string sql, Params params) {
  items_.push_back(Item{std::move(sql), std::move(params)});
}

// --- server errors -----------------------------------------------------------------------------

std::string PgError::message() const {
  return fmt::format("{}: {} (SQLSTATE {})", severity, text, code);
}

// Returns an empty view for an error that is not a PgError, so a caller can compare with a code
// without testing the kind first. The view points into the PgError behind err and must not be used
// after it is gone.
std::string_view sqlState(const Error& err) {
  const PgError* e = err.as<PgError>();
  return e != nullptr ? std::string_view(e->code) : std::string_view();
}

// Copies every field into strings, because the pointers libpq returns live only as long as the
// result. A field the server did not send becomes an empty string.
Error detail::serverError(const PGresult* r) {
  auto field = [r](int code) {
    const char* v = PQresultErrorField(r, code);
    return v != nullptr ? std::string(v) : std::string();
  };
  auto e = std::make_shared<PgError>();
  e->severity = field(PG_DIAG_SEVERITY_NONLOCALIZED);
  // Older servers do not send the untranslated severity; the fallback may be in the server's own
  // language.
  if (e->severity.empty()) e->severity = field(PG_DIAG_SEVERITY);
  e->code = field(PG_DIAG_SQLSTATE);
  e->text = field(PG_DIAG_MESSAGE_PRIMARY);
  e->detail = field(PG_DIAG_MESSAGE_DETAIL);
  e->hint = field(PG_DIAG_MESSAGE_HINT);
  e->schema = field(PG_DIAG_SCHEMA_NAME);
  e->table = field(PG_DIAG_TABLE_NAME);
  e->column = field(PG_DIAG_COLUMN_NAME);
  e->constraint = field(PG_DIAG_CONSTRAINT_NAME);
  if (e->code.empty()) {
    // Made by libpq itself (a broken protocol exchange, say): no SQLSTATE to report.
    std::string msg = PQresultErrorMessage(r);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    // This is a plain Error and no PgError, so sqlState() gives an empty view for it. The line
    // ends libpq puts after its messages have been trimmed by now.
    return Error(msg.empty() ? std::string("unknown error") : msg);
  }
  return Error::typed(std::move(e));
}

// --- rows --------------------------------------------------------------------------------------

namespace {

// Serves the error messages only; decoding goes by the OID constants. A type without a case here
// is still reported, by its number.
std::string typeName(Oid oid) {
  switch (oid) {
    case kBoolOid:
      return "bool";
    case kByteaOid:
      return "bytea";
    case kNameOid:
      return "name";
    case kInt8Oid:
      return "int8";
    case kInt2Oid:
      return "int2";
    case kInt4Oid:
      return "int4";
    case kTextOid:
      return "text";
    case kJsonOid:
      return "json";
    case kFloat4Oid:
      return "float4";
    case kFloat8Oid:
      return "float8";
    case kUnknownOid:
      return "unknown";
    case kInt2ArrayOid:
      return "int2[]";
    case kInt4ArrayOid:
      return "int4[]";
    case kTextArrayOid:
      return "text[]";
    case kVarcharArrayOid:
      return "varchar[]";
    case kInt8ArrayOid:
      return "int8[]";
    case kBpcharOid:
      return "bpchar";
    case kVarcharOid:
      return "varchar";
    case 1082:
      return "date";
    case 1114:
      return "timestamp";
    case kTimestamptzOid:
      return "timestamptz";
    case kNumericOid:
      return "numeric";
    case 2278:
      return "void";
    case 2950:
      return "uuid";
    case kJsonbOid:
      return "jsonb";
    default:
      return fmt::format("oid {}", oid);
  }
}

// For these types the binary format is the plain characters, so Row::read can copy the bytes as
// they are.
bool isText(Oid t) {
  return t == kTextOid || t == kVarcharOid || t == kBpcharOid || t == kNameOid || t == kUnknownOid;
}

// The binary numeric format as decimal text ("-12.50", "NaN", "Infinity").
std::optional<std::string> numericText(const char* p, int len) {
  // The value opens with four 16-bit fields: number of digit groups, weight, sign and display
  // scale. The groups follow, two bytes each, and each one is a base-10000 digit, that is four
  // decimal digits.
  if (len < 8) return std::nullopt;
  int ndigits = getI16(p);
  int weight = getI16(p + 2);
  auto sign = static_cast<std::uint16_t>(getBE(p + 4, 2));
  int dscale = getI16(p + 6);
  // The length must fit the group count exactly; this is what keeps digit() inside the value.
  if (ndigits < 0 || len != 8 + 2 * ndigits || dscale < 0) return std::nullopt;
  if (sign == 0xC000) return "NaN";
  if (sign == 0xD000) return "Infinity";
  if (sign == 0xF000) return "-Infinity";
  // A group outside the stored ones counts as 0, because zero groups at either end are not sent.
  // 10000 arrives as the single group 1 with weight 1, and the group after it is read as 0.
  auto digit = [&](int i) { return i >= 0 && i < ndigits ? getI16(p + 8 + 2 * i) : 0; };
  std::string s = sign == 0x4000 ? "-" : "";
  if (weight < 0) {
    s += '0';
  } else {
    // The weight is the power of 10000 of the first group. Groups after the first are padded to
    // four digits: 1 and 5 with weight 1 give "1" and "0005", so 10005, where plain printing would
    // give 15.
    for (int i = 0; i <= weight; ++i) {
      s += i == 0 ? fmt::format("{}", digit(i)) : fmt::format("{:04}", digit(i));
    }
  }
  if (dscale > 0) {
    std::string frac;
    // Starts at the first group after the decimal point, which has a negative index when the
    // weight is below -1. 0.00001234 is the group 1234 with weight -2: index -1 yields "0000",
    // then index 0 yields "1234".
    for (int i = weight + 1; static_cast<int>(frac.size()) < dscale; ++i) {
      frac += fmt::format("{:04}", digit(i));
    }
    s += '.';
    // Groups come four digits at a time, so the excess is cut: 12.50 has the groups 12 and 5000
    // with scale 2, and "5000" becomes "50".
    s += frac.substr(0, dscale);
  }
  return s;
}

}  // namespace

// A Rows that holds no result reads as empty, with no rows and no columns; the accessors below
// keep to the same rule.
int Rows::size() const { return res_ ? PQntuples(res_->res) : 0; }
int Rows::columns() const { return res_ ? PQnfields(res_->res) : 0; }
std::string_view Rows::columnName(int col) const {
  const char* n = res_ ? PQfname(res_->res, col) : nullptr;
  return n != nullptr ? n : "";
}
std::string_view Rows::commandTag() const { return res_ ? PQcmdStatus(res_->res) : ""; }
// libpq gives the count as text, and an empty string for commands that have none. from_chars then
// leaves n at 0.
std::int64_t Rows::rowsAffected() const {
  if (!res_) return 0;
  const char* t = PQcmdTuples(res_->res);
  std::int64_t n = 0;
  std::from_chars(t, t + std::strlen(t), n);
  return n;
}

// Unlike Rows, a Row does not test res_: it must have a result behind it.
int Row::columns() const { return PQnfields(res_->res); }
std::string_view Row::columnName(int col) const {
  const char* n = PQfname(res_->res, col);
  return n != nullptr ? n : "";
}
bool Row::isNull(int col) const { return PQgetisnull(res_->res, row_, col) != 0; }

// Lets a caller refuse a wrong number of destinations before reading any of them. n is the number
// of destinations.
Status Row::checkCount(int n) const {
  if (n != columns()) {
    return Fail(
        fmt::format("number of field descriptions must equal number of destinations, "
                    "got {} and {}",
                    columns(), n));
  }
  return {};
}

namespace {

// The raw value of one column, checked for presence, with the error maker for its destination.
struct Cell {
  // Points into the result and is not a copy, so a Cell may be used only while that result lives.
  // The same goes for name.
  const char* data = nullptr;
  int len = 0;
  Oid type = 0;
  int col = 0;
  std::string_view name;

  std::unexpected<Error> fail(std::string_view reason) const {
    return Fail(fmt::format("can't scan into dest[{}] ({}): {}", col, name, reason));
  }
  // For a column whose type the destination does not take. malformed() is for the other case,
  // where the type fits but the bytes do not have its shape.
  std::unexpected<Error> mismatch(std::string_view dest) const {
    return fail(fmt::format("cannot scan {} into {}", typeName(type), dest));
  }
  std::unexpected<Error> malformed() const {
    return fail(fmt::format("malformed {} value", typeName(type)));
  }
};

// The range is tested first, because the libpq calls after it need a column that exists.
Status columnUsable(const PGresult* res, int col) {
  int n = PQnfields(res);
  if (col < 0 || col >= n) {
    return Fail(fmt::format("can't scan into dest[{}]: the result has {} columns", col, n));
  }
  // Format 1 is binary. The decoders here would misread a text column without noticing: the text
  // "1234" is four bytes long, just like an int4.
  if (PQfformat(res, col) != 1) {
    return Fail(
        fmt::format("can't scan into dest[{}] ({}): not a binary column", col, PQfname(res, col)));
  }
  return {};
}

// The value at (row, col), refused when absent or NULL.
Result<Cell> cellAt(const PGresult* res, int row, int col, std::string_view dest) {
  if (auto st = columnUsable(res, col); !st) return std::unexpected(st.error());
  Cell c{PQgetvalue(res, row, col), PQgetlength(res, row, col), PQftype(res, col), col,
         PQfname(res, col)};
  // libpq reports a NULL as an empty value of length 0, so without this test it would pass for an
  // empty string.
  if (PQgetisnull(res, row, col) != 0) {
    return std::unexpected(c.fail(fmt::format("cannot scan NULL into {}", dest)).error());
  }
  return c;
}

// Walks a one-dimensional binary array, calling fn(data, len) per element (len -1: NULL).
template <class Fn>
Status eachElement(const Cell& c, std::initializer_list<Oid> elemTypes, Fn&& fn) {
  // The fixed part is 12 bytes: number of dimensions, NULL flag and element type. The flag is not
  // consulted, since each NULL element shows itself by its length.
  if (c.len < 12) return c.malformed();
  int ndim = getI32(c.data);
  auto elem = static_cast<Oid>(getBE(c.data + 8, 4));
  bool known = false;
  for (Oid t : elemTypes) known = known || t == elem;
  if (!known) return c.fail(fmt::format("cannot scan an array of {}", typeName(elem)));
  // An empty array stops here, with no count to read. Its element type has already been checked,
  // so a wrong type is refused even without elements.
  if (ndim == 0) return {};
  if (ndim != 1) return c.fail("cannot scan a multi-dimensional array");
  // One dimension adds its count and lower bound, 8 bytes more. The lower bound is ignored:
  // elements are handed over in order, whatever index the server starts at.
  if (c.len < 20) return c.malformed();
  int n = getI32(c.data + 12);
  const char* p = c.data + 20;
  const char* end = c.data + c.len;
  for (int i = 0; i < n; ++i) {
    if (end - p < 4) return c.malformed();
    int len = getI32(p);
    p += 4;
    // Compares with the bytes left and does not form p + len first, which could point beyond the
    // buffer. Only -1 is a valid negative length.
    if (len < -1 || (len > 0 && end - p < len)) return c.malformed();
    if (auto st = fn(p, len); !st) return st;
    if (len > 0) p += len;
  }
  return {};
}

// Widens every accepted type to 64 bits and leaves narrower limits to the caller. A break means
// that the length or content does not fit the type and ends in malformed(); dest is used only in
// messages.
Result<std::int64_t> intValue(const Cell& c, std::string_view dest) {
  switch (c.type) {
    case kInt2Oid:
      if (c.len != 2) break;
      return getI16(c.data);
    case kInt4Oid:
      if (c.len != 4) break;
      return getI32(c.data);
    case kInt8Oid:
      if (c.len != 8) break;
      return getI64(c.data);
    case kNumericOid: {
      auto text = numericText(c.data, c.len);
      if (!text) break;
      auto dot = text->find('.');
      std::string_view whole = std::string_view(*text).substr(0, dot);
      // A fraction is accepted only if it is all zeros: 12.00 reads as 12, while 12.50 is refused
      // and not rounded.
      if (dot != std::string::npos && text->find_first_not_of('0', dot + 1) != std::string::npos) {
        return c.fail(fmt::format("cannot scan numeric {} into {}", *text, dest));
      }
      std::int64_t v = 0;
      auto [ptr, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), v);
      // Catches numbers beyond int64, and also NaN and the infinities, which from_chars does not
      // read as integers.
      if (ec != std::errc() || ptr != whole.data() + whole.size()) {
        return c.fail(fmt::format("numeric {} out of range for {}", *text, dest));
      }
      return v;
    }
    default:
      return c.mismatch(dest);
  }
  return c.malformed();
}

}  // namespace

// Looks at the column alone and not at the row, so a NULL value passes here.
Status Row::checkColumn(int col) const { return columnUsable(res_->res, col); }

Status Row::read(int col, std::string& out) const {
  auto cellOr = cellAt(res_->res, row_, col, "text");
  if (!cellOr) return std::unexpected(cellOr.error());
  const Cell& c = *cellOr;
  if (isText(c.type) || c.type == kJsonOid) {
    out.assign(c.data, c.len);
    return {};
  }
  if (c.type == kJsonbOid) {
    // The first byte is the jsonb format version that Param::jsonb also writes. Any other version
    // is refused, as its layout is unknown; the rest is the JSON text.
    if (c.len < 1 || c.data[0] != 1) return c.malformed();
    out.assign(c.data + 1, c.len - 1);
    return {};
  }
  return c.mismatch("text");
}

Status Row::read(int col, std::int64_t& out) const {
  auto cellOr = cellAt(res_->res, row_, col, "int64");
  if (!cellOr) return std::unexpected(cellOr.error());
  const Cell& c = *cellOr;
  auto v = intValue(c, "int64");
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

Status Row::read(int col, std::int32_t& out) const {
  auto cellOr = cellAt(res_->res, row_, col, "int32");
  if (!cellOr) return std::unexpected(cellOr.error());
  const Cell& c = *cellOr;
  auto v = intValue(c, "int32");
  if (!v) return std::unexpected(v.error());
  // Both limits are tested in 64 bits before the cast, which would otherwise turn 2147483648 into
  // -2147483648.
  if (*v < std::numeric_limits<std::int32_t>::min()) {
    return c.fail(fmt::format("{} is less than minimum value for int32", *v));
  }
  if (*v > std::numeric_limits<std::int32_t>::max()) {
    return c.fail(fmt::format("{} is greater than maximum value for int32", *v));
  }
  out = static_cast<std::int32_t>(*v);
  return {};
}

Status Row::read(int col, bool& out) const {
  auto cellOr = cellAt(res_->res, row_, col, "bool");
  if (!cellOr) return std::unexpected(cellOr.error());
  const Cell& c = *cellOr;
  if (c.type != kBoolOid) return c.mismatch("bool");
  if (c.len != 1) return c.malformed();
  out = c.data[0] != 0;
  return {};
}

Status Row::read(int col, double& out) const {
  auto cellOr = cellAt(res_->res, row_, col, "double");
  if (!cellOr) return std::unexpected(cellOr.error());
  const Cell& c = *cellOr;
  switch (c.type) {
    case kFloat8Oid:
      if (c.len != 8) return c.malformed();
      out = std::bit_cast<double>(getBE(c.data, 8));
      return {};
    case kFloat4Oid:
      if (c.len != 4) return c.malformed();
      // The bits must become a float first; widening that to double is exact.
      out = std::bit_cast<float>(static_cast<std::uint32_t>(getBE(c.data, 4)));
      return {};
    case kNumericOid: {
      auto text = numericText(c.data, c.len);
      if (!text) return c.malformed();
      // The special values have no digits, so they are set directly and not parsed.
      if (*text == "NaN") {
        out = std::nan("");
      } else if (*text == "Infinity" || *text == "-Infinity") {
        out = (*text)[0] == '-' ? -HUGE_VAL : HUGE_VAL;
      } else {
        std::from_chars(text->data(), text->data() + text->size(), out);
      }
      return {};
    }
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid: {
      auto v = intValue(c, "double");
      if (!v) return std::unexpected(v.error());
      // A double holds integers exactly up to 2^53; larger int8 values may be rounded here.
      out = static_cast<double>(*v);
      return {};
    }
    default:
      return c.mismatch("double");
  }
}

Status Row::read(int col, Bytes& out) const {
  auto cellOr = cellAt(res_->res, row_, col, "bytes");
  if (!cellOr) return std::unexpected(cellOr.error());
  const Cell& c = *cellOr;
  if (c.type != kByteaOid) return c.mismatch("bytes");
  out.assign(reinterpret_cast<const std::uint8_t*>(c.data),
             reinterpret_cast<const std::uint8_t*>(c.data) + c.len);
  return {};
}

Status Row::read(int col, std::vector<std::optional<std::string>>& out) const {
  auto cellOr = cellAt(res_->res, row_, col, "text list");
  if (!cellOr) return std::unexpected(cellOr.error());
  const Cell& c = *cellOr;
  if (c.type != kTextArrayOid && c.type != kVarcharArrayOid) return c.mismatch("text list");
  // Collected in a local list and moved to out at the end, so a malformed element halfway through
  // leaves out unchanged.
  std::vector<std::optional<std::string>> v;
  auto st = eachElement(c, {kTextOid, kVarcharOid, kBpcharOid, kNameOid},
                        [&](const char* p, int len) -> Status {
                          // Length -1 becomes nullopt, while length 0 becomes an empty string, so
                          // the two stay distinct.
                          if (len < 0) {
                            v.emplace_back();
                          } else {
                            v.emplace_back(std::string(p, len));
                          }
                          return {};
                        });
  if (!st) return st;
  out = std::move(v);
  return {};
}

Status Row::read(int col, std::vector<std::string>& out) const {
  std::vector<std::optional<std::string>> v;
  // The overload with optional elements does the decoding; this one only adds the refusal of NULL
  // elements. If one is met, out has already been cleared and holds the elements before it.
  if (auto st = read(col, v); !st) return st;
  out.clear();
  out.reserve(v.size());
  for (auto& e : v) {
    if (!e) {
      return Fail(fmt::format("can't scan into dest[{}] ({}): cannot scan a NULL element into text",
                              col, columnName(col)));
    }
    out.push_back(std::move(*e));
  }
  return {};
}

Status Row::read(int col, std::vector<std::int64_t>& out) const {
  auto cellOr = cellAt(res_->res, row_, col, "int64 list");
  if (!cellOr) return std::unexpected(cellOr.error());
  const Cell& c = *cellOr;
  if (c.type != kInt8ArrayOid && c.type != kInt4ArrayOid && c.type != kInt2ArrayOid) {
    return c.mismatch("int64 list");
  }
  std::vector<std::int64_t> v;
  auto st = eachElement(c, {kInt8Oid, kInt4Oid, kInt2Oid}, [&](const char* p, int len) -> Status {
    if (len < 0) return c.fail("cannot scan a NULL element into int64");
    if (len != 2 && len != 4 && len != 8) return c.malformed();
    // The callback is not told the element type, so the width chooses the decoder: two bytes for
    // int2, four for int4, eight for int8.
    v.push_back(len == 2 ? getI16(p) : len == 4 ? getI32(p) : getI64(p));
    return {};
  });
  if (!st) return st;
  out = std::move(v);
  return {};
}

Status Row::read(int col, Timestamp& out) const {
  auto cellOr = cellAt(res_->res, row_, col, "time");
  if (!cellOr) return std::unexpected(cellOr.error());
  const Cell& c = *cellOr;
  if (c.type != kTimestamptzOid) return c.mismatch("time");
  if (c.len != 8) return c.malformed();
  std::int64_t us = getI64(c.data);
  // PostgreSQL sends infinity and -infinity as the two extreme int64 values. They are no instants,
  // so they are refused before any arithmetic.
  if (us == std::numeric_limits<std::int64_t>::max() ||
      us == std::numeric_limits<std::int64_t>::min()) {
    return c.fail("cannot scan an infinite timestamp into time");
  }
  // Tested before the addition, to avoid signed overflow. The shift is positive, so only the upper
  // end can overflow.
  if (us > std::numeric_limits<std::int64_t>::max() - kPgEpochMicros) {
    return c.fail("timestamp out of range for time");
  }
  out = Timestamp(std::chrono::microseconds(us + kPgEpochMicros));
  return {};
}

// Reads through the Timestamp overload and so refuses the same values, leaving out untouched when
// it fails.
Status Row::read(int col, Time& out) const {
  Timestamp t;
  if (auto st = read(col, t); !st) return st;
  out = Time::unixMicro(t.time_since_epoch().count()).local();
  return {};
}

}  // namespace halvo::platform::pg
