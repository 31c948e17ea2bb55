// Release publishing: a build script uploads a signed APK with one multipart POST; the gateway
// keeps it under a name fixed by its version and points the update policy at it.
//
// The upload is streamed once, as it arrives, into a temporary file beside the releases while
// its SHA-256 is computed; nothing of the APK is held in memory. The answer is only decided once
// the whole body is in, so a malformed or oversized body is refused before anything else, as
// if the form had been parsed first.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

#include "api/install/install_area.h"
#include "api/install/installer.h"
#include "api/respond.h"
#include "api/router.h"
#include "appupdate/policy.h"
#include "platform/core/crypto.h"
#include "platform/core/syserr.h"
#include "platform/core/text.h"
#include "platform/http/multipart.h"
#include "store/store.h"

namespace halvo::api {

namespace {

using platform::Error;

constexpr std::size_t kMaxFormValues = std::size_t{16} << 20;  // text parts held in memory
constexpr std::size_t kCopyBlock = 256 * 1024;

// A file descriptor closed on every way out.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int close() {
    if (fd < 0) return 0;
    const int r = ::close(fd);
    fd = -1;
    return r;
  }
};

// The upload file, removed on every way out (after a publication it no longer exists under
// its name and the removal does nothing).
struct TempFile {
  std::string path;
  TempFile() = default;
  TempFile(TempFile&& o) noexcept : path(std::exchange(o.path, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// What the body held, once read whole.
struct Upload {
  std::optional<Error> parseError;
  std::map<std::string, std::string, std::less<>> values;  // first value of each text part
  bool hasApk = false;
  // Storing the APK part: what failed first, if anything.
  std::optional<Error> dirError;
  std::optional<Error> tempError;
  std::optional<Error> copyError;
  std::optional<Error> flushError;
  std::optional<Error> closeError;
  std::uint64_t bytes = 0;
  std::string sha256;  // lower-case hex
  TempFile temp;

  std::string value(std::string_view name) const {
    auto it = values.find(name);
    return it == values.end() ? "" : it->second;
  }
};

// mandatory: "", "0", "false" no; "1", "true" yes; anything else invalid.
std::optional<bool> parseMandatoryRelease(std::string_view text) {
  const std::string v = platform::toLower(platform::trimSpace(text));
  if (v.empty() || v == "0" || v == "false") return false;
  if (v == "1" || v == "true") return true;
  return std::nullopt;
}

// Creates the release folder and its missing parents with 0750.
platform::Status makeReleaseDir(const std::string& dir) {
  std::string built;
  std::filesystem::path p(dir);
  for (const auto& part : p) {
    built = (std::filesystem::path(built) / part).string();
    if (built.empty() || built == "/") continue;
    if (::mkdir(built.c_str(), 0750) != 0 && errno != EEXIST)
      return platform::Fail(platform::pathError("mkdir", built));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return platform::Fail(platform::pathError("stat", dir));
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return platform::Fail(platform::pathError("mkdir", dir));
  }
  return platform::Ok();
}

// Writes all of `data`; the errno-based error otherwise.
platform::Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Fail(platform::pathError("write", path));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return platform::Ok();
}

// Streams the APK part into a new upload file in the release folder, hashing as it goes. Reads
// the part to its end whatever fails, so the rest of the body can still be judged; returns
// only a failure to read the body itself.
platform::Status storeApk(platform::http::MultipartReader& mr, const std::string& dir, Upload& up) {
  Fd f;
  if (auto st = makeReleaseDir(dir); !st) {
    up.dirError = st.error();
  } else {
    const std::string path =
        dir + "/.halvo-upload-" + platform::hexEncode(platform::randomBytes(8));
    f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f.fd < 0) {
      up.tempError = platform::pathError("open", path);
    } else {
      up.temp.path = path;
    }
  }
  platform::Sha256 hash;
  std::vector<char> buf(kCopyBlock);
  for (;;) {
    auto n = mr.read(buf);
    if (!n) return platform::Fail(n.error());
    if (*n == 0) break;
    if (f.fd < 0) continue;  // nowhere to store it: the answer says so once the body is in
    const std::string_view piece(buf.data(), *n);
    hash.update(piece);
    up.bytes += *n;
    if (!up.copyError) {
      if (auto st = writeAll(f.fd, piece, up.temp.path); !st) up.copyError = st.error();
    }
  }
  if (f.fd >= 0) {
    up.sha256 = platform::hexEncode(hash.finish());
    if (::fsync(f.fd) != 0) up.flushError = platform::pathError("sync", up.temp.path);
    if (f.close() != 0) up.closeError = platform::pathError("close", up.temp.path);
  }
  return platform::Ok();
}

// Reads parts to their end, dropping them.
platform::Status skipPart(platform::http::MultipartReader& mr) {
  std::array<char, 16384> buf;
  for (;;) {
    auto n = mr.read(buf);
    if (!n) return platform::Fail(n.error());
    if (*n == 0) return platform::Ok();
  }
}

// Reads the whole body: the text parts into memory (16 MiB at most in all), the first file part
// named "apk" into the upload file. An APK that comes after a version, mandatory flag or notes
// already known to be refused is dropped unstored.
Upload receiveUpload(Request& req, const std::string& dir) {
  Upload up;
  auto boundary = platform::http::formDataBoundary(req);
  if (!boundary) {
    up.parseError = boundary.error();
    return up;
  }
  platform::http::MultipartReader mr([&req](std::span<char> b) { return req.readBody(b); },
                                     std::move(*boundary));
  std::size_t held = 0;
  for (;;) {
    auto part = mr.nextPart();
    if (!part) {
      up.parseError = part.error();
      return up;
    }
    if (!*part) return up;
    const auto& p = **part;
    platform::Status st = platform::Ok();
    if (p.formName.empty()) {
      st = skipPart(mr);
    } else if (!p.fileName.empty()) {
      const bool refused =
          (up.values.contains("version") &&
           !install::validReleaseVersion(platform::trimSpace(up.value("version")))) ||
          (up.values.contains("mandatory") && !parseMandatoryRelease(up.value("mandatory"))) ||
          (up.values.contains("notes") && appupdate::notesTooLong(up.value("notes")));
      if (p.formName == "apk" && !up.hasApk && !refused) {
        up.hasApk = true;
        st = storeApk(mr, dir, up);
      } else {
        up.hasApk = up.hasApk || p.formName == "apk";
        st = skipPart(mr);
      }
    } else {
      std::string value;
      std::array<char, 16384> buf;
      for (;;) {
        auto n = mr.read(buf);
        if (!n) {
          st = platform::Fail(n.error());
          break;
        }
        if (*n == 0) break;
        held += *n;
        if (held > kMaxFormValues) {
          st = platform::Fail("multipart: message too large");
          break;
        }
        value.append(buf.data(), *n);
      }
      if (st) up.values.emplace(p.formName, std::move(value));
    }
    if (!st) {
      up.parseError = st.error();
      return up;
    }
  }
}

// Lower-case hex SHA-256 of a file's content; the error of opening it comes back as it is, so
// a missing file can be told apart.
platform::Result<std::string> fileSHA256(const std::string& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return platform::Fail(platform::pathError("open", path));
  platform::Sha256 hash;
  std::vector<char> buf(kCopyBlock);
  for (;;) {
    const ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Fail(platform::pathError("read", path));
    }
    if (n == 0) break;
    hash.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return platform::hexEncode(hash.finish());
}

// Whether the file is a ZIP archive; then whether it holds "AndroidManifest.xml" at its top.
struct ApkCheck {
  bool zip = false;
  bool manifest = false;
};

ApkCheck checkApk(const std::string& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) return {};
  const bool manifest = zip_name_locate(za, "AndroidManifest.xml", 0) >= 0;
  zip_discard(za);
  return {true, manifest};
}

// Makes a rename in `dir` durable.
void syncDir(const std::string& dir) {
  Fd d;
  d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d.fd >= 0) (void)::fsync(d.fd);
}

}  // namespace

bool InstallArea::judgeReleasePublish(ResponseWriter& w, Request& req) {
  if (cfg_.ReleasePublishToken.empty()) {
    notFound(w);
    return false;
  }
  std::string_view v = req.header().get("Authorization");
  if (v.starts_with("Bearer ")) v.remove_prefix(7);
  if (!tokenLetsIn(publishTokens_, gateway_, w, req, platform::trimSpace(v),
                   cfg_.ReleasePublishToken, "invalid release token"))
    return false;
  return gateway_.letIn(w, req, "release token", platform::http::Trust::Trusted);
}

void InstallArea::handleReleasePublish(ResponseWriter& w, Request& req) {
  const logging::Logger log = gateway_.loggerFor(req.ctx());
  const std::string dir = cfg_.ReleaseDir;
  Upload up = receiveUpload(req, dir);
  if (up.parseError) {
    writeError(w, 400, "invalid release upload");
    return;
  }
  const std::string version(platform::trimSpace(up.value("version")));
  if (!install::validReleaseVersion(version)) {
    writeError(w, 400, "version must look like 0.1.54");
    return;
  }
  const auto mandatory = parseMandatoryRelease(up.value("mandatory"));
  if (!mandatory) {
    writeError(w, 400, "mandatory must be true or false");
    return;
  }
  // Notes longer than the console could save back with the policy.
  if (appupdate::notesTooLong(up.value("notes"))) {
    writeError(w, 400, appupdate::notesTooLongError());
    return;
  }

  // From the version check to the policy reload, one publication at a time: a second one of
  // the same version then sees the first one's file and policy.
  std::lock_guard publishing(releasePublishMu_);
  const appupdate::Policy current = gateway_.updatePolicy().get();
  if (!current.LatestVersion.empty() &&
      appupdate::CompareVersions(version, current.LatestVersion) < 0) {
    writeError(w, 409, "refusing to publish an older version");
    return;
  }
  if (!up.hasApk) {
    writeError(w, 400, "signed APK is required");
    return;
  }
  if (up.dirError) {
    log.error("release directory unavailable", {{"error", *up.dirError}});
    writeError(w, 500, "release storage unavailable");
    return;
  }
  if (up.tempError) {
    log.error("release temp file failed", {{"error", *up.tempError}});
    writeError(w, 500, "release storage unavailable");
    return;
  }
  if (up.copyError || up.closeError || up.bytes < 4) {
    writeError(w, 400, "could not store APK");
    return;
  }
  if (up.flushError) {
    writeError(w, 500, "could not safely store APK");
    return;
  }
  const std::string expected = platform::toLower(platform::trimSpace(up.value("sha256")));
  if (!expected.empty() && expected != up.sha256) {
    writeError(w, 400, "APK checksum does not match");
    return;
  }
  const ApkCheck apk = checkApk(up.temp.path);
  if (!apk.zip) {
    writeError(w, 400, "uploaded file is not an APK");
    return;
  }
  if (!apk.manifest) {
    writeError(w, 400, "uploaded APK has no Android manifest");
    return;
  }

  const std::string fileName = install::releaseFileName(version);
  const std::string destination = dir + "/" + fileName;
  bool created = false;
  if (auto existing = fileSHA256(destination); !existing) {
    if (!platform::isNotExist(existing.error())) {
      log.error("existing release could not be verified", {{"error", existing.error()}});
      writeError(w, 500, "could not verify existing release");
      return;
    }
    if (::rename(up.temp.path.c_str(), destination.c_str()) != 0) {
      log.error("release publish rename failed",
                {{"error", platform::pathError("rename", up.temp.path)}});
      writeError(w, 500, "could not publish APK");
      return;
    }
    syncDir(dir);
    created = true;
  } else if (*existing != up.sha256) {
    writeError(w, 409,
               "that version already exists with different APK contents; publish a new version");
    return;
  }
  if (::chmod(destination.c_str(), 0640) != 0) {
    log.warn("release permissions could not be tightened",
             {{"error", platform::pathError("chmod", destination)}});
  }

  appupdate::Policy next;
  next.Enabled = true;
  next.LatestVersion = version;
  next.MinimumVersion = *mandatory ? version : current.MinimumVersion;
  next.RetireBelowVersion = current.RetireBelowVersion;
  next.DownloadURL = cfg_.PublicURL + signedReleasePath(fileName);
  next.SHA256 = up.sha256;
  next.SizeBytes = static_cast<std::int64_t>(up.bytes);
  next.Notes = std::string(platform::trimSpace(up.value("notes")));
  if (auto st = store_->SetUpdatePolicy(req.ctx(), next); !st) {
    // A file nobody is told about must not stay behind.
    if (created) ::unlink(destination.c_str());
    log.error("release policy write failed", {{"error", st.error()}});
    writeError(w, 500, "APK stored but update policy could not be saved");
    return;
  }
  if (auto st = gateway_.LoadUpdatePolicy(req.ctx()); !st) {
    log.error("release policy reload failed", {{"error", st.error()}});
    writeError(w, 500, "APK stored but update policy could not be loaded");
    return;
  }
  log.info("release published", {{"release_version", version},
                                 {"mandatory", *mandatory},
                                 {"bytes", static_cast<std::int64_t>(up.bytes)},
                                 {"file", fileName}});
  writeJSON(w, 201, gateway_.updatePolicy().get());
}

}  // namespace halvo::api
