/*
 * Checks serveContent and serveFile by recording whole answers in memory. The serveContent tests
 * go through serve(), which builds a request for "/f", answers it from one fixed 20-byte body with
 * one fixed modification time, and hands back the recorder, so a case differs only in method and
 * request headers. Tables of such cases cover single ranges and conditional headers, while
 * multipart answers and date parsing have tests of their own. The serveFile test works on a real
 * temporary directory and also checks that a failed call leaves the response unwritten.
 */
#include "platform/http/servefile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/core/syserr.h"

namespace halvo::platform::http {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class StringSource final : public ContentSource {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  Result<std::size_t> readAt(std::uint64_t off, std::span<char> buf) override {
    // Must come before the subtraction below, which is unsigned and would wrap for an offset past
    // the end.
    if (off >= s_.size()) return std::size_t{0};
    // Reads are cut at the end of the content: offset 15 with a 64-byte buffer gives min(64, 20 -
    // 15) = 5 bytes.
    const std::size_t n = std::min(buf.size(), s_.size() - static_cast<std::size_t>(off));
    std::copy_n(s_.data() + off, n, buf.data());
    return n;
  }

 private:
  std::string s_;
};

constexpr std::int64_t kModified = 1'700'000'000;  // Tue, 14 Nov 2023 22:13:20 GMT
const std::string kBody = "0123456789abcdefghij";   // 20 bytes

// The source lives only for this call, so the recorder that is returned holds the finished answer.
// Content-Type is set beforehand, as a caller would, which lets the tests see when it is kept,
// repeated per part or dropped.
ResponseRecorder serve(std::string method, std::vector<std::pair<std::string, std::string>> headers) {
  auto req = Request::make(std::move(method), "/f").value();
  for (auto& [k, v] : headers) req.header().add(k, v);
  ResponseRecorder rec;
  rec.header().set("Content-Type", "application/test");
  StringSource src(kBody);
  serveContent(rec, req, Time::unix(kModified), kBody.size(), src);
  return rec;
}

TEST(ServeContent, Dates) {
  EXPECT_EQ(formatHTTPDate(kModified), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(formatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(parseHTTPDate("Tue, 14 Nov 2023 22:13:20 GMT"), kModified);
  // The two-digit year 23 has to be read as 2023.
  EXPECT_EQ(parseHTTPDate("Tuesday, 14-Nov-23 22:13:20 GMT"), kModified);
  EXPECT_EQ(parseHTTPDate("Tue Nov 14 22:13:20 2023"), kModified);
  // asctime pads a one-digit day with a second space. 1 November is 13 days before the 14th, hence
  // 13 * 86400 seconds less.
  EXPECT_EQ(parseHTTPDate("Wed Nov  1 22:13:20 2023"), kModified - 13 * 86400);
  // 31 February has the right shape, so only a calendar check rejects it; the trailing space shows
  // that the whole text must match.
  for (auto bad : {"", "Tue, 14 Nov 2023 22:13:20 UTC", "Tue, 31 Feb 2023 22:13:20 GMT",
                   "Tue, 14 Nov 2023 22:13:20 GMT ", "1700000000"})
    EXPECT_EQ(parseHTTPDate(bad), std::nullopt) << bad;
}

TEST(ServeContent, WholeAndRanges) {
  const std::string last = "Tue, 14 Nov 2023 22:13:20 GMT";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string contentRange;
  };
  // Offsets are inclusive and count from 0: "-3" starts at 20 - 3 = 17 and ends at 19. "0-15,5-19"
  // asks for 16 + 15 = 31 bytes, more than 20, so the whole body is sent with 200.
  const Case cases[] = {
      {"whole", {}, 200, kBody, ""},
      {"one range", {{"Range", "bytes=2-5"}}, 206, "2345", "bytes 2-5/20"},
      {"open end", {{"Range", "bytes=15-"}}, 206, "fghij", "bytes 15-19/20"},
      {"suffix", {{"Range", "bytes=-3"}}, 206, "hij", "bytes 17-19/20"},
      {"suffix longer than the content", {{"Range", "bytes=-50"}}, 206, kBody, "bytes 0-19/20"},
      {"end past the content", {{"Range", "bytes=18-99"}}, 206, "ij", "bytes 18-19/20"},
      {"ranges adding up to more than the whole are ignored", {{"Range", "bytes=0-15,5-19"}}, 200, kBody, ""},
      {"start past the end", {{"Range", "bytes=20-"}}, 416, "invalid range: failed to overlap\n",
       "bytes */20"},
      {"malformed", {{"Range", "bytes=5-2"}}, 416, "invalid range\n", ""},
      {"other unit", {{"Range", "items=1-2"}}, 416, "invalid range\n", ""},
      {"If-Range with the date", {{"Range", "bytes=0-0"}, {"If-Range", last}}, 206, "0", "bytes 0-0/20"},
      {"If-Range with another date", {{"Range", "bytes=0-0"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}},
       200, kBody, ""},
      {"If-Range with an entity tag", {{"Range", "bytes=0-0"}, {"If-Range", "\"x\""}}, 200, kBody, ""},
  };
  for (const auto& c : cases) {
    auto rec = serve("GET", c.headers);
    EXPECT_EQ(rec.code(), c.status) << c.name;
    EXPECT_EQ(rec.body(), c.body) << c.name;
    EXPECT_EQ(rec.sentHeader().get("Content-Range"), c.contentRange) << c.name;
    // A 416 carries a plain-text reason instead of the content, so these headers are checked for
    // 200 and 206 only.
    if (c.status < 300) {
      EXPECT_EQ(rec.sentHeader().get("Content-Length"), std::to_string(c.body.size())) << c.name;
      EXPECT_EQ(rec.sentHeader().get("Last-Modified"), last) << c.name;
      EXPECT_EQ(rec.sentHeader().get("Accept-Ranges"), "bytes") << c.name;
      EXPECT_EQ(rec.sentHeader().get("Content-Type"), "application/test") << c.name;
    }
  }
}

TEST(ServeContent, SeveralRangesAsMultipart) {
  auto rec = serve("GET", {{"Range", "bytes=0-1, 10-11"}});
  ASSERT_EQ(rec.code(), 206);
  const std::string ct(rec.sentHeader().get("Content-Type"));
  ASSERT_THAT(ct, MatchesRegex("multipart/byteranges; boundary=[0-9a-f]{60}"));
  // The boundary differs from answer to answer, so the expected body is built from the one sent.
  // The assertion above guarantees the '=' is there.
  const std::string b = ct.substr(ct.find('=') + 1);
  // The line break before each later delimiter belongs to the delimiter, not to the part's data.
  // Offsets 10-11 are "ab", since the letters follow ten digits.
  const std::string want = "--" + b + "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: application/test\r\n\r\n01" +
                           "\r\n--" + b + "\r\nContent-Range: bytes 10-11/20\r\nContent-Type: application/test\r\n\r\nab" +
                           "\r\n--" + b + "--\r\n";
  EXPECT_EQ(rec.body(), want);
  // The declared length counts the delimiters and part headers too, not just the 4 content bytes.
  EXPECT_EQ(rec.sentHeader().get("Content-Length"), std::to_string(want.size()));
}

TEST(ServeContent, Conditions) {
  const std::string last = "Tue, 14 Nov 2023 22:13:20 GMT";
  // One second before kModified, the smallest step an HTTP date can express, so the cases pin down
  // that an equal date counts as unmodified.
  const std::string earlier = "Tue, 14 Nov 2023 22:13:19 GMT";
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // serve() sets no ETag, so "a" can match nothing: If-None-Match then lets the request through
  // without looking at the date, and If-Match fails. A star matches any existing content.
  const Case cases[] = {
      {"not modified since", "GET", {{"If-Modified-Since", last}}, 304},
      {"modified since", "GET", {{"If-Modified-Since", earlier}}, 200},
      {"unreadable date is ignored", "GET", {{"If-Modified-Since", "yesterday"}}, 200},
      {"If-None-Match decides over the date", "GET", {{"If-None-Match", "\"a\""}, {"If-Modified-Since", last}}, 200},
      {"If-None-Match star", "HEAD", {{"If-None-Match", "*"}}, 304},
      {"If-None-Match star on a POST", "POST", {{"If-None-Match", "*"}}, 412},
      {"unmodified since", "GET", {{"If-Unmodified-Since", last}}, 200},
      {"modified after", "GET", {{"If-Unmodified-Since", earlier}}, 412},
      {"If-Match without an entity tag of ours", "GET", {{"If-Match", "\"a\""}}, 412},
      {"If-Match star", "GET", {{"If-Match", "*"}}, 200},
  };
  for (const auto& c : cases) {
    auto rec = serve(c.method, c.headers);
    EXPECT_EQ(rec.code(), c.status) << c.name;
    if (c.status == 304) {
      EXPECT_EQ(rec.body(), "") << c.name;
      // serve() had set a Content-Type, so it must have been removed for the 304.
      EXPECT_FALSE(rec.sentHeader().has("Content-Type")) << c.name;
    }
  }
  auto head = serve("HEAD", {});
  EXPECT_EQ(head.code(), 200);
  EXPECT_EQ(head.sentHeader().get("Content-Length"), "20");
}

TEST(ServeFile, FilesFromDisk) {
  std::string dir = (std::filesystem::temp_directory_path() / "halvo-servefile-XXXXXX").string();
  // mkdtemp replaces the X's in place, so from here on dir holds the real directory name.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  // The temporary stream is closed at the end of the statement, so the bytes are on file before
  // serveFile opens it.
  std::ofstream(dir + "/a.bin", std::ios::binary) << kBody;
  auto req = Request::make("GET", "/a.bin").value();
  req.header().add("Range", "bytes=10-");
  ResponseRecorder rec;
  ASSERT_TRUE(serveFile(rec, req, dir + "/a.bin"));
  EXPECT_EQ(rec.code(), 206);
  EXPECT_EQ(rec.body(), "abcdefghij");
  // Nothing set a type on this recorder, so the default shows.
  EXPECT_EQ(rec.sentHeader().get("Content-Type"), "application/octet-stream");

  ResponseRecorder missing;
  auto st = serveFile(missing, req, dir + "/none.bin");
  ASSERT_FALSE(st);
  EXPECT_TRUE(isNotExist(st.error()));
  EXPECT_EQ(st.error().message(), "open " + dir + "/none.bin: no such file or directory");
  // With no header written, the caller is still free to send its own error answer.
  EXPECT_FALSE(missing.wroteHeader());

  ResponseRecorder folder;
  // Opening a directory for reading succeeds on POSIX systems, so this case needs more than a
  // failed open to be noticed, and its error must not pass for a missing file.
  auto isDir = serveFile(folder, req, dir);
  ASSERT_FALSE(isDir);
  EXPECT_FALSE(isNotExist(isDir.error()));
  EXPECT_FALSE(folder.wroteHeader());
  ::unlink((dir + "/a.bin").c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace halvo::platform::http
