// Release publishing and the APK downloads: a good upload is stored and announced; every bad
// one is refused with its answer and leaves the release folder and the policy as they were;
// publications of one version do not interleave; downloads need a session or the file's token
// and honour ranges and conditions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/install/install_area.h"
#include "api/install/test_support.h"
#include "api/test_support.h"
#include "platform/core/crypto.h"
#include "platform/json/decode.h"
#include "store/store.h"

namespace halvo::api {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::kPlain404;
using testing::kPublishToken;
using testing::sessionCookie;

// --- a ZIP writer for the uploads (stored entries, no compression) ------------------------------

std::uint32_t crc32(std::string_view data) {
  // The register starts as all ones and is inverted at the end, as the ZIP checksum demands; empty
  // data therefore gives ~0xffffffff = 0.
  std::uint32_t c = 0xffffffffu;
  for (unsigned char b : data) {
    c ^= b;
    // `0u - (c & 1u)` is 0 or, by unsigned wrap-around, 0xffffffff, so the polynomial is mixed in
    // exactly when the bit about to be shifted out is 1.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Appends the low `bytes` bytes of `v`, lowest first: le(out, 20, 2) adds 0x14 0x00. Higher bytes
// are dropped silently, and `bytes` must not exceed 8, or the shift would be wider than the value.
void le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Builds the archive in one pass: each entry's local header and data go straight to `out`, while
// its directory record gathers in `central`, to be appended after the last entry. The directory
// points back by offset: in apk() the first entry takes 30 header bytes, 19 of name and 11 of
// data, so the second record holds offset 60.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out, central;
  for (const auto& [name, data] : entries) {
    // Taken before the signature is appended, since the directory must point at the first byte of
    // the local header.
    const auto offset = out.size();
    const auto crc = crc32(data);
    out += "PK\x03\x04";
    // Format version 2.0, then zeros for flags, method, time and date. Method 0 means stored,
    // which is why the next line writes the same length as both compressed and uncompressed size.
    le(out, 20, 2), le(out, 0, 2), le(out, 0, 2), le(out, 0, 2), le(out, 0, 2);
    le(out, crc, 4), le(out, data.size(), 4), le(out, data.size(), 4);
    le(out, name.size(), 2), le(out, 0, 2);
    out += name;
    out += data;
    central += "PK\x01\x02";
    le(central, 20, 2), le(central, 20, 2), le(central, 0, 2), le(central, 0, 2), le(central, 0, 2),
        le(central, 0, 2);
    le(central, crc, 4), le(central, data.size(), 4), le(central, data.size(), 4);
    le(central, name.size(), 2), le(central, 0, 2), le(central, 0, 2), le(central, 0, 2),
        le(central, 0, 2), le(central, 0, 4), le(central, offset, 4);
    central += name;
  }
  // Must be read before `central` is appended: the end record needs the place where the directory
  // starts, not where it ends.
  const auto cdOffset = out.size();
  out += central;
  out += "PK\x05\x06";
  le(out, 0, 2), le(out, 0, 2), le(out, entries.size(), 2), le(out, entries.size(), 2);
  le(out, central.size(), 4), le(out, cdOffset, 4), le(out, 0, 2);
  return out;
}

// The smallest archive the handler accepts: checkApk looks for the entry's name and does not parse
// the manifest. Another marker gives other bytes, and so another SHA-256, under the same version.
std::string apk(std::string_view marker = "v1") {
  return zipOf({{"AndroidManifest.xml", "<manifest/>"}, {"classes.dex", std::string(marker)}});
}

// --- multipart bodies ---------------------------------------------------------------------------

constexpr std::string_view kBoundary = "halvo-test-boundary";

// One form field. An "apk" field with an empty fileName goes out as a text value, which
// receiveUpload does not count as an APK.
struct Part {
  std::string name;
  std::string content;
  std::string fileName;  // a file part when not empty
};

// Contents are copied in unescaped, so none may contain the boundary line, and names must not
// contain quotes.
std::string multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.fileName.empty()) body += "; filename=\"" + p.fileName + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + p.content + "\r\n";
  }
  // The trailing "--" marks the end of the form; a body cut before it counts as malformed.
  return body + "--" + std::string(kBoundary) + "--\r\n";
}

// The fields stand before the APK on purpose of order: receiveUpload judges the version and flag
// it has already read when the file part arrives, and drops the APK unstored if one of them is
// bad.
std::vector<Part> form(std::string version, std::string apkBytes, std::string mandatory = "false") {
  return {{"version", std::move(version)}, {"mandatory", std::move(mandatory)},
          {"apk", std::move(apkBytes), "app-release.apk"}};
}

// A body that is generated as it is read: a version part, then an APK part of `size` bytes.
class HugeUpload final : public platform::http::BodyReader {
 public:
  explicit HugeUpload(std::uint64_t size)
      : head_("--" + std::string(kBoundary) +
              "\r\nContent-Disposition: form-data; name=\"version\"\r\n\r\n9.9.9\r\n--" +
              std::string(kBoundary) +
              "\r\nContent-Disposition: form-data; name=\"apk\"; filename=\"a.apk\"\r\n\r\n"),
        left_(size) {}
  // One call may return the end of the head together with the first file bytes. Once both are used
  // up it returns 0, the end of the body.
  platform::Result<std::size_t> read(std::span<char> buf) override {
    std::size_t n = 0;
    while (n < buf.size() && off_ < head_.size()) buf[n++] = head_[off_++];
    while (n < buf.size() && left_ > 0) {
      buf[n++] = 'z';
      --left_;
    }
    return n;
  }

 private:
  std::string head_;
  std::size_t off_ = 0;
  std::uint64_t left_;
};

class Releases : public testing::ApiTest {
 protected:
  // The configuration has to be complete before rebuild(), and the stored policy is deleted first
  // so that no version left by an earlier test makes a publication here count as older.
  void SetUp() override {
    ApiTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it has to
    // be checked before the database is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("DELETE FROM app_settings WHERE key = 'update_policy'");
    root = (std::filesystem::temp_directory_path() / "halvo-releases-XXXXXX").string();
    // mkdtemp replaces the six X in place, so `root` holds the real folder name afterwards.
    ASSERT_NE(::mkdtemp(root.data()), nullptr);
    dir = root + "/releases";  // made by the first publication
    cfg.ReleasePublishToken = std::string(kPublishToken);
    cfg.PublicURL = "https://tv.example.org";
    cfg.ReleaseDir = dir;
    rebuild();
  }
  void TearDown() override {
    ApiTest::TearDown();
    // `root` is still empty when SetUp returned early, and then there is nothing to remove.
    if (!root.empty()) std::filesystem::remove_all(root);
  }
  Deps deps() override {
    Deps d = ApiTest::deps();
    // A fixed clock keeps what is judged by time, such as an expired session, independent of when
    // the test runs.
    d.Now = [] { return platform::Time::unix(testing::kTestNow); };
    return d;
  }

  platform::http::ResponseRecorder publish(const std::vector<Part>& parts) {
    return testing::serve(routes(), "POST", "/admin/api/release",
                          {{"Authorization", "Bearer " + std::string(kPublishToken)},
                           {"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}},
                          multipart(parts));
  }
  // Sends no credentials of its own; a session cookie or access token has to come from the caller.
  platform::http::ResponseRecorder download(std::string_view target, testing::Headers headers = {}) {
    return testing::serve(routes(), "GET", target, headers);
  }
  // The names in the release folder, sorted ("" when it does not exist).
  std::vector<std::string> files() const {
    // Names starting with a dot are listed too, so a leftover ".halvo-upload-" file makes the
    // comparisons fail. With the error code overload a missing folder gives an empty list instead
    // of an exception.
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Reads the database, not the gateway's loaded copy, so checks on it show what was really saved.
  appupdate::Policy storedPolicy() { return store->UpdatePolicy(ctx).value(); }

  std::string root, dir;
};

// The values are deliberately untidy: the version and notes are trimmed, "TRUE" is lower-cased and
// read as yes, which raises the minimum to 2.0.1, and the upper-case checksum is lower-cased
// before it is compared.
TEST_F(Releases, PublishStoresAndAnnounces) {
  const std::string bytes = apk();
  auto rec = publish({{"version", " 2.0.1 "},
                      {"mandatory", "TRUE"},
                      {"notes", "  Faster home screen  "},
                      {"sha256", platform::toUpper(platform::sha256Hex(bytes))},
                      {"apk", bytes, "app-release.apk"}});
  ASSERT_EQ(rec.code(), 201) << rec.body();
  const appupdate::Policy p = storedPolicy();
  EXPECT_TRUE(p.Enabled);
  EXPECT_EQ(p.LatestVersion, "2.0.1");
  EXPECT_EQ(p.MinimumVersion, "2.0.1");
  EXPECT_EQ(p.SHA256, platform::sha256Hex(bytes));
  EXPECT_EQ(p.SizeBytes, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(p.Notes, "Faster home screen");
  // The match covers the whole URL. 43 characters is the length of 32 bytes in URL-safe base64
  // without padding.
  EXPECT_THAT(p.DownloadURL,
              MatchesRegex("https://tv\\.example\\.org/updates/halvo-2\\.0\\.1\\.apk\\?access=[A-Za-z0-9_-]{43}"));
  // The handler reloads the policy after saving it, so the running gateway must already hand out
  // the same link.
  EXPECT_EQ(gateway->updatePolicy().get().DownloadURL, p.DownloadURL);
  EXPECT_THAT(rec.body(), AllOf(StartsWith(R"({"enabled":true,"latestVersion":"2.0.1","minimumVersion":"2.0.1",)"),
                                HasSubstr(R"("sizeBytes":)" + std::to_string(bytes.size()))));
  EXPECT_THAT(files(), ElementsAre("halvo-2.0.1.apk"));
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/halvo-2.0.1.apk").c_str(), &st), 0);
  // The upload file is created with 0600; this mode comes from the chmod after the rename, which
  // the umask does not affect.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // mkdir does apply the umask: 022 leaves 0750 whole, while 077 would give 0700 and fail here.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // Named apart from the "version" every line carries, the running gateway's.
  EXPECT_THAT(log.lines(), Contains(AllOf(StartsWith("INFO  release published"), HasSubstr(" release_version=2.0.1"),
                                          HasSubstr("mandatory=true"), HasSubstr("file=halvo-2.0.1.apk"))));

  // The signed link downloads the file without any cookie, in ranges too.
  const std::string link = p.DownloadURL.substr(std::string("https://tv.example.org").size());
  auto whole = download(link);
  ASSERT_EQ(whole.code(), 200);
  EXPECT_EQ(whole.body(), bytes);
  const auto& h = whole.sentHeader();
  EXPECT_EQ(h.get("Content-Type"), "application/vnd.android.package-archive");
  EXPECT_EQ(h.get("Content-Disposition"), "attachment; filename=\"halvo-2.0.1.apk\"");
  EXPECT_EQ(h.get("Cache-Control"), "private, no-store");
  EXPECT_EQ(h.get("X-Robots-Tag"), "noindex, nofollow, noarchive, nosnippet, noimageindex");
  EXPECT_EQ(h.get("Accept-Ranges"), "bytes");
  // Both ends of a range are included, so 4-9 is six bytes.
  auto part = download(link, {{"Range", "bytes=4-9"}});
  EXPECT_EQ(part.code(), 206);
  EXPECT_EQ(part.body(), bytes.substr(4, 6));
  EXPECT_EQ(part.sentHeader().get("Content-Range"), "bytes 4-9/" + std::to_string(bytes.size()));
  auto again = download(link, {{"If-Modified-Since", std::string(h.get("Last-Modified"))}});
  EXPECT_EQ(again.code(), 304);
  EXPECT_EQ(again.body(), "");
  // The token with spaces around it still opens the file.
  const std::string token = link.substr(link.find("access=") + 7);
  EXPECT_EQ(download("/updates/halvo-2.0.1.apk?access=%20" + token + "%20").code(), 200);
}

TEST_F(Releases, DownloadRefusalsAreThePlain404) {
  ASSERT_EQ(publish(form("2.0.1", apk())).code(), 201);
  const std::string token = installArea->releaseAccessToken("halvo-2.0.1.apk");
  // No 2.0.2 is published in this test. Its token serves twice: on the 2.0.1 file it shows that a
  // token is bound to one name, and on its own name it shows that a good token without a file is
  // still a 404.
  const std::string other = installArea->releaseAccessToken("halvo-2.0.2.apk");
  const std::string session = "halvo_installer=" + sessionCookie(600);
  // An empty cookie means that no Cookie header is sent.
  struct Case {
    const char* name;
    std::string target;
    std::string cookie;
    int status;
  };
  const Case cases[] = {
      {"neither session nor token", "/updates/halvo-2.0.1.apk", "", 404},
      {"wrong token", "/updates/halvo-2.0.1.apk?access=" + token.substr(1) + "A", "", 404},
      {"another file's token", "/updates/halvo-2.0.1.apk?access=" + other, "", 404},
      {"the token twice, the first wrong", "/updates/halvo-2.0.1.apk?access=x&access=" + token, "", 404},
      {"name outside the pattern, with a session", "/updates/halvo-2.0.1.apk.bak", session, 404},
      {"latest with a token but no session", "/updates/latest.apk?access=" + token, "", 404},
      {"named file with a session", "/updates/halvo-2.0.1.apk", session, 200},
      {"latest with a session", "/updates/latest.apk", session, 200},
      {"a name that matches but has no file", "/updates/halvo-2.0.2.apk?access=" + other, "", 404},
      {"expired session", "/updates/latest.apk", "halvo_installer=" + sessionCookie(-5), 404},
  };
  for (const auto& c : cases) {
    auto rec = c.cookie.empty() ? download(c.target) : download(c.target, {{"Cookie", c.cookie}});
    EXPECT_EQ(rec.code(), c.status) << c.name;
    if (c.status == 404) {
      // Wrong token, expired session and missing file must give the same body, so that the answer
      // does not tell them apart; a Content-Disposition header would give the file name away.
      EXPECT_EQ(rec.body(), kPlain404) << c.name;
      EXPECT_FALSE(rec.sentHeader().has("Content-Disposition")) << c.name;
    }
  }
}

TEST_F(Releases, RefusedUploadsChangeNothing) {
  // 1.10.0 makes 1.4.0 older by number although it sorts later as text, so a plain string
  // comparison would let that case through.
  ASSERT_EQ(publish(form("1.10.0", apk("first"))).code(), 201);
  const appupdate::Policy before = storedPolicy();
  const std::vector<std::string> filesBefore = files();

  const std::string bytes = apk("second");
  struct Case {
    const char* name;
    std::vector<Part> parts;
    int status;
    std::string message;
  };
  // Each case spoils one thing and otherwise passes the earlier checks, except the last, which
  // pins their order: notes are judged before the version's rank, so it gets 400 and not 409.
  // "PK\x03" is three bytes and stops at the four-byte minimum; "abcd" passes that and fails to
  // open as a ZIP. 3073 is one byte over the notes cap.
  std::vector<Case> cases = {
      {"bad version", form("1.11", bytes), 400, "version must look like 0.1.54"},
      {"version with a letter", form("v1.11.0", bytes), 400, "version must look like 0.1.54"},
      {"no version", {{"apk", bytes, "a.apk"}}, 400, "version must look like 0.1.54"},
      // A number past 64 bits would rank with 0 and let any later release pass over it.
      {"version beyond 64 bits", form("99999999999999999999.0.0", bytes), 400,
       "version must look like 0.1.54"},
      {"mandatory not a flag", form("1.11.0", bytes, "yes"), 400, "mandatory must be true or false"},
      {"older than the latest, numerically", form("1.4.0", bytes), 409, "refusing to publish an older version"},
      {"no apk", {{"version", "1.11.0"}}, 400, "signed APK is required"},
      {"apk sent as a plain value", {{"version", "1.11.0"}, {"apk", bytes}}, 400, "signed APK is required"},
      {"three bytes", form("1.11.0", "PK\x03"), 400, "could not store APK"},
      {"four bytes, not a zip", form("1.11.0", "abcd"), 400, "uploaded file is not an APK"},
      {"manifest in a sub-folder", form("1.11.0", zipOf({{"res/AndroidManifest.xml", "<m/>"}})), 400,
       "uploaded APK has no Android manifest"},
      {"manifest named in another case", form("1.11.0", zipOf({{"androidmanifest.xml", "<m/>"}})), 400,
       "uploaded APK has no Android manifest"},
      {"checksum of 63 characters", {{"version", "1.11.0"}, {"sha256", platform::sha256Hex(bytes).substr(1)},
                                      {"apk", bytes, "a.apk"}},
       400, "APK checksum does not match"},
      {"same version, other bytes", form("1.10.0", bytes), 409,
       "that version already exists with different APK contents; publish a new version"},
      // Notes the console could not save back with the policy, told before the version's rank.
      {"notes over the cap",
       {{"version", "1.11.0"}, {"notes", std::string(3073, 'n')}, {"apk", bytes, "a.apk"}}, 400,
       "release notes must be at most 3072 bytes"},
      {"notes over the cap, and older",
       {{"version", "1.4.0"}, {"notes", std::string(3073, 'n')}, {"apk", bytes, "a.apk"}}, 400,
       "release notes must be at most 3072 bytes"},
  };
  for (const auto& c : cases) {
    auto rec = publish(c.parts);
    EXPECT_EQ(rec.code(), c.status) << c.name;
    EXPECT_EQ(rec.body(), "{\"error\":\"" + c.message + "\"}\n") << c.name;
    // Also shows that the upload file is gone: it is unlinked when the handler's Upload is
    // destroyed, before the answer gets here.
    EXPECT_EQ(files(), filesBefore) << c.name;
  }
  // Not multipart at all.
  auto plain = testing::serve(routes(), "POST", "/admin/api/release",
                              {{"Authorization", "Bearer " + std::string(kPublishToken)},
                               {"Content-Type", "application/octet-stream"}},
                              bytes);
  EXPECT_EQ(plain.body(), "{\"error\":\"invalid release upload\"}\n");
  // A body that ends inside the APK part.
  std::string cut = multipart(form("1.11.0", bytes));
  // The end of the form takes 27 bytes: a line break, "--", the 19-character boundary, "--" and
  // another line break. Cutting 40 therefore also loses the last 13 bytes of the APK.
  cut.resize(cut.size() - 40);
  auto truncated = testing::serve(routes(), "POST", "/admin/api/release",
                                  {{"Authorization", "Bearer " + std::string(kPublishToken)},
                                   {"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}},
                                  cut);
  EXPECT_EQ(truncated.body(), "{\"error\":\"invalid release upload\"}\n");
  EXPECT_EQ(files(), filesBefore);

  const appupdate::Policy after = storedPolicy();
  EXPECT_EQ(after.LatestVersion, before.LatestVersion);
  EXPECT_EQ(after.SHA256, before.SHA256);
  // Compared as well to catch a rewrite that saves the same version and checksum again.
  EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);
}

TEST_F(Releases, NotesAsLongAsTheCapArePublished) {
  std::string notes;
  // Cycles through quote, newline and backslash, each of which takes two bytes once escaped in
  // JSON. 3072 is a multiple of 3, so the text starts with a quote and ends with a backslash, and
  // trimming cannot shorten it.
  for (std::size_t i = 0; i < appupdate::kMaxNotesBytes; ++i) notes += "\"\n\\"[i % 3];
  // With the padding the field is 3076 bytes, four over the cap, and must still pass: blanks at
  // the ends do not count.
  auto rec =
      publish({{"version", "2.0.1"}, {"notes", "\n " + notes + " \n"}, {"apk", apk(), "a.apk"}});
  ASSERT_EQ(rec.code(), 201) << rec.body();
  EXPECT_EQ(storedPolicy().Notes, notes);
}

TEST_F(Releases, OverTheCapIsRefusedAndLeavesNoFile) {
  ASSERT_EQ(publish(form("1.0.0", apk())).code(), 201);
  auto req = testing::makeRequest("POST", "/admin/api/release",
                                  {{"Authorization", "Bearer " + std::string(kPublishToken)},
                                   {"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}});
  // 250 MiB of file data after the form's head, produced while it is read and not built up in
  // memory.
  req.setBody(std::make_shared<HugeUpload>(std::uint64_t{262'144'000}));
  // With no length announced, the size can only come to light as the body is read.
  req.setContentLength(std::nullopt);
  platform::http::ResponseRecorder rec;
  routes()(rec, req);
  EXPECT_EQ(rec.code(), 400);
  EXPECT_EQ(rec.body(), "{\"error\":\"invalid release upload\"}\n");
  EXPECT_THAT(files(), ElementsAre("halvo-1.0.0.apk"));
  EXPECT_EQ(storedPolicy().LatestVersion, "1.0.0");
}

TEST_F(Releases, RepublishingTheSameBytesRewritesOnlyThePolicy) {
  const std::string bytes = apk();
  ASSERT_EQ(publish(form("1.4.0", bytes, "1")).code(), 201);
  appupdate::Policy p = storedPolicy();
  // A publication has no field for this floor, so it is put in through the store.
  p.RetireBelowVersion = "1.0.0";
  ASSERT_TRUE(store->SetUpdatePolicy(ctx, p));
  // The handler copies the minimum and the floor from the gateway's loaded policy, not from the
  // database. Without this reload the next publication would overwrite the floor with the old
  // value.
  ASSERT_TRUE(gateway->LoadUpdatePolicy(ctx));
  const std::string path = dir + "/halvo-1.4.0.apk";
  struct stat first {};
  ASSERT_EQ(::stat(path.c_str(), &first), 0);

  auto again = publish({{"version", "1.4.0"}, {"mandatory", "0"}, {"notes", "now with notes"},
                        {"apk", bytes, "a.apk"}});
  ASSERT_EQ(again.code(), 201) << again.body();
  struct stat second {};
  ASSERT_EQ(::stat(path.c_str(), &second), 0);
  // A matching checksum skips the rename, so the first file stays in place; the chmod that still
  // runs does not change the modification time.
  EXPECT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  const appupdate::Policy q = storedPolicy();
  EXPECT_EQ(q.Notes, "now with notes");
  // Not mandatory: the minimum and the retire floor stay.
  EXPECT_EQ(q.MinimumVersion, "1.4.0");
  EXPECT_EQ(q.RetireBelowVersion, "1.0.0");

  // 1.10.0 is newer than 1.4.0.
  EXPECT_EQ(publish(form("1.10.0", apk("b"))).code(), 201);
  EXPECT_EQ(storedPolicy().MinimumVersion, "1.4.0");
}

TEST_F(Releases, FailedPolicyWriteRemovesTheNewFile) {
  ASSERT_EQ(publish(form("1.0.0", apk())).code(), 201);
  // Makes the save fail after the file already has its final name. The version check still works,
  // as it uses the policy the gateway has loaded.
  exec("ALTER TABLE app_settings RENAME TO app_settings_away");
  auto rec = publish(form("1.1.0", apk("new")));
  // Put back before the checks, so that the table is there again whatever they find.
  exec("ALTER TABLE app_settings_away RENAME TO app_settings");
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(rec.body(), "{\"error\":\"APK stored but update policy could not be saved\"}\n");
  EXPECT_THAT(files(), ElementsAre("halvo-1.0.0.apk"));
  EXPECT_THAT(log.lines(), Contains(StartsWith("ERROR release policy write failed")));
}

TEST_F(Releases, StorageUnavailable) {
  ASSERT_TRUE(std::ofstream(root + "/file").good());
  // The parent is a plain file: mkdir on it reports EEXIST, which makeReleaseDir passes over, and
  // the next level then fails. Unlike a permission bit, this also stops a test run as root.
  cfg.ReleaseDir = root + "/file/releases";
  rebuild();
  auto rec = publish(form("1.0.0", apk()));
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(rec.body(), "{\"error\":\"release storage unavailable\"}\n");
  EXPECT_THAT(log.lines(), Contains(StartsWith("ERROR release directory unavailable")));
}

// Each thread sends different bytes for the same version. Whoever takes the lock first publishes;
// the others pass the version check, since equal is not older, then find a file with another
// checksum and get 409.
TEST_F(Releases, PublicationsOfOneVersionDoNotInterleave) {
  constexpr int kN = 6;
  std::array<int, kN> codes{};
  routes();  // built once, before the threads share it
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    // `i` is captured by value because the loop moves on while the thread runs. Each thread writes
    // its own slot, so the array needs no lock.
    threads.emplace_back([&, i] { codes[static_cast<std::size_t>(i)] = publish(form("3.0.0", apk(std::to_string(i)))).code(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 201), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 409), kN - 1);
  std::ifstream in(dir + "/halvo-3.0.0.apk", std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // File and policy must come from the same upload; interleaved publications could leave one
  // thread's APK beside another's checksum.
  EXPECT_EQ(platform::sha256Hex(stored), storedPolicy().SHA256);
  EXPECT_THAT(files(), ElementsAre("halvo-3.0.0.apk"));
}

}  // namespace
}  // namespace halvo::api
