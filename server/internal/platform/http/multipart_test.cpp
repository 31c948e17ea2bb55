/*
 * Checks media type parsing, the splitting of multipart bodies and the boundary lookup on a
 * request. The body tests go through readAll, which feeds a string to the reader in pieces of a
 * chosen size and collects names and contents, so that delimiters get cut at many different
 * places. Errors from either nextPart or read end readAll and become its result.
 */
#include "platform/http/multipart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halvo::platform::http {
namespace {

using ::testing::HasSubstr;

TEST(MediaType, Parses) {
  // Covers mixed case in type and names, an escaped quote inside a quoted value, and a trailing
  // semicolon.
  auto mt = parseMediaType("Multipart/Form-Data; Boundary=\"a b\\\"c\"; charset=utf-8;");
  ASSERT_TRUE(mt) << mt.error().message();
  EXPECT_EQ(mt->type, "multipart/form-data");
  EXPECT_EQ(mt->params.at("boundary"), "a b\"c");
  EXPECT_EQ(mt->params.at("charset"), "utf-8");
  auto cd = parseMediaType("form-data; name=apk; filename=\"app release.apk\"");
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->type, "form-data");
  EXPECT_EQ(cd->params.at("filename"), "app release.apk");
  // In order: no type, nothing after the slash, a parameter without "=", an unclosed quote, a name
  // repeated in another case, and a blank inside the subtype.
  for (auto bad : {"", "text/", "a/b; x", "a/b; x=\"open", "a/b; x=1; X=2", "a/b c"})
    EXPECT_FALSE(parseMediaType(bad)) << bad;
}

struct ParsedPart {
  std::string name, file, body;
};

// Reads every part of `body`, the source handing out at most `chunk` bytes per read.
Result<std::vector<ParsedPart>> readAll(const std::string& body, std::string boundary, std::size_t chunk) {
  std::size_t off = 0;
  MultipartReader mr(
      [&](std::span<char> buf) -> Result<std::size_t> {
        // Once off reaches the body's size this gives 0, which the reader takes as the end of the
        // body.
        const std::size_t n = std::min({buf.size(), chunk, body.size() - off});
        std::copy_n(body.data() + off, n, buf.data());
        off += n;
        return n;
      },
      std::move(boundary));
  std::vector<ParsedPart> out;
  for (;;) {
    auto p = mr.nextPart();
    if (!p) return Fail(p.error());
    if (!*p) return out;
    ParsedPart pp{(*p)->formName, (*p)->fileName, ""};
    // Deliberately small, so that longer contents need several reads to come out whole.
    char buf[7];
    for (;;) {
      auto n = mr.read(buf);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      pp.body.append(buf, *n);
    }
    out.push_back(std::move(pp));
  }
}

TEST(Multipart, ReadsPartsWhateverTheReadSizes) {
  // Content that looks like a delimiter but is not one, an empty part, a preamble.
  const std::string body =
      "preamble line\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"version\"\r\n\r\n"
      "1.2.3\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
      "\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"apk\"; filename=\"a.apk\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "PK\r\n--XyZa not a boundary\r\n--Xy\r\n\r\n--XyZ  \r\n"
      "Content-Disposition: form-data; name=\"notes\"\r\n\r\n"
      "last\r\n"
      "--XyZ--\r\n";
  // With a chunk of 1 each delimiter arrives byte by byte; with 4096 the whole body arrives in one
  // read.
  for (std::size_t chunk : {1, 2, 3, 5, 8, 13, 64, 4096}) {
    auto parts = readAll(body, "XyZ", chunk);
    ASSERT_TRUE(parts) << chunk << ": " << parts.error().message();
    ASSERT_EQ(parts->size(), 4u) << chunk;
    EXPECT_EQ((*parts)[0].name, "version");
    EXPECT_EQ((*parts)[0].body, "1.2.3");
    EXPECT_EQ((*parts)[1].body, "");
    EXPECT_EQ((*parts)[2].file, "a.apk");
    // "--XyZa" fails on the character after the boundary and "--Xy" is too short, so both stay
    // content. Of the two line ends after "--Xy", the second belongs to the real delimiter, whose
    // trailing blanks are allowed.
    EXPECT_EQ((*parts)[2].body, "PK\r\n--XyZa not a boundary\r\n--Xy\r\n") << chunk;
    EXPECT_EQ((*parts)[3].body, "last");
  }
  // Line feeds alone.
  auto lf = readAll("--b\nContent-Disposition: form-data; name=x\n\nv\n--b--\n", "b", 3);
  ASSERT_TRUE(lf) << lf.error().message();
  EXPECT_EQ(lf->at(0).body, "v");
}

TEST(Multipart, Malformed) {
  const std::pair<const char*, std::string> cases[] = {
      {"empty body", ""},
      {"ends inside a part", "--b\r\nContent-Disposition: form-data; name=x\r\n\r\nabc"},
      {"ends inside the header", "--b\r\nContent-Disposition: form"},
      {"garbage after a part", "--b\r\nContent-Disposition: form-data; name=x\r\n\r\nv\r\n--b\r\nbad header\r\n\r\n"},
      {"no closing boundary", "--b\r\nContent-Disposition: form-data; name=x\r\n\r\nv\r\n"},
  };
  // Only failure is checked, not which call reports it: the empty body already fails in nextPart,
  // while a part without a following delimiter fails in read after its bytes were handed out.
  for (const auto& [name, body] : cases) EXPECT_FALSE(readAll(body, "b", 5)) << name;
}

TEST(Multipart, BoundaryOfARequest) {
  auto req = Request::make("POST", "/").value();
  // No Content-Type at all counts as not multipart, like the JSON one below.
  EXPECT_TRUE(formDataBoundary(req).error().is(ErrNotMultipart));
  req.header().set("Content-Type", "application/json");
  EXPECT_TRUE(formDataBoundary(req).error().is(ErrNotMultipart));
  req.header().set("Content-Type", "multipart/form-data");
  EXPECT_EQ(formDataBoundary(req).error().message(), "no multipart boundary param in Content-Type");
  req.header().set("Content-Type", "multipart/form-data; boundary=----abc");
  // The dashes are part of the boundary itself; the reader puts two more in front.
  EXPECT_EQ(formDataBoundary(req).value(), "----abc");
}

}  // namespace
}  // namespace halvo::platform::http
