#include "logging/history.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <filesystem>

#include "platform/json/json.h"

namespace halvo::logging::detail {

namespace {

using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

constexpr mode_t kFileMode = 0640;
constexpr mode_t kDirMode = 0750;

// "<op> <path>: <reason>" for the current errno, in the lower case of every other error text.
platform::Error sysError(std::string_view op, std::string_view path, int err = errno) {
  std::string reason = std::strerror(err);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return platform::Error(fmt::format("{} {}: {}", op, path, reason));
}

Status makeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return std::unexpected(sysError("mkdir", dir.native(), ENOTDIR));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto s = makeDirs(dir.parent_path()); !s) return s;
  }
  if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) {
    return std::unexpected(sysError("mkdir", dir.native()));
  }
  return Ok();
}

platform::Error namedPipe(std::string_view path) {
  return platform::Error(fmt::format("open {}: is a named pipe", path));
}

// Why what stands at `path` can hold no history, or nullopt for a file (and /dev/null, which
// keeps none): a named pipe would be waited on for ever, a character device such as /dev/zero
// never ends, and a block device would be read whole and then overwritten by the rewrite.
std::optional<platform::Error> notAFile(std::string_view path, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISFIFO(st.st_mode)) return namedPipe(path);
  if (S_ISCHR(st.st_mode)) {
    struct stat null {};
    if (::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) && null.st_rdev == st.st_rdev) {
      return std::nullopt;
    }
    return platform::Error(fmt::format("open {}: is a character device", path));
  }
  if (S_ISBLK(st.st_mode)) return platform::Error(fmt::format("open {}: is a block device", path));
  if (S_ISDIR(st.st_mode)) return sysError("open", path, EISDIR);
  // A socket, which no open takes: said as the start's open says it.
  return sysError("open", path, ENXIO);
}

// Whether a line can be written through `fd` (open for writing): a write of nothing, which
// changes nothing, fails where writes do (a file of /proc, say, that opens but takes no line).
platform::Status writable(int fd, std::string_view path) {
  if (::write(fd, "", 0) < 0) return std::unexpected(sysError("write", path));
  return Ok();
}

// Whether the folder `dir` exists, without making it: fails as makeDirs would when a path on
// the way is no folder or a folder to be made cannot be, and as what the start does next
// beneath it (`next`, on `nextPath`) would when `dir` is a link that leads nowhere: makeDirs
// finds the name taken and goes on, and that step then meets what finding the folder met.
Result<bool> probeDirs(const std::filesystem::path& dir, std::string_view next,
                       const std::string& nextPath) {
  if (dir.empty()) return true;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    return std::unexpected(sysError("mkdir", dir.native(), ENOTDIR));
  }
  const int missing = errno;
  if (::lstat(dir.c_str(), &st) == 0) return std::unexpected(sysError(next, nextPath, missing));
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    auto up = probeDirs(dir.parent_path(), "mkdir", dir.native());
    if (!up || !*up) return up;  // a folder above is made first, by this process
  }
  const std::filesystem::path parent = dir.has_parent_path() ? dir.parent_path() : ".";
  if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return std::unexpected(sysError("mkdir", dir.native()));
  }
  return false;
}

// Where opening `path` to create it makes the file: open follows links, so at the end of the
// links that lead from it (at most 40, as the kernel follows), the last of which points at
// nothing yet; `path` itself when it is no link.
std::filesystem::path linkEnd(std::filesystem::path path) {
  for (int hop = 0; hop < 40; ++hop) {
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(path, ec);
    if (ec) break;
    path = target.is_absolute() ? std::move(target) : path.parent_path() / target;
  }
  return path;
}

Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("write", path));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Status closeFd(int fd, const std::string& path) {
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(sysError("close", path));
  return Ok();
}

void appendLine(std::string& out, const Event& e) {
  platform::json::Writer w(out);
  writeJSON(w, e);
  out.push_back('\n');
}

// Reads the history line by line, keeping the last `capacity` events that decode.
class Restorer {
 public:
  explicit Restorer(int64_t capacity) : capacity_(capacity) {}

  // The text up to the first line feed is the end of a line begun before what is read.
  void dropFirstLine() { dropping_ = true; }

  void feed(std::string_view chunk) {
    if (dropping_) {
      const std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) return;
      dropping_ = false;
      chunk.remove_prefix(nl + 1);
    }
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (skipping_) {
        skippedBytes_ += part.size();
      } else if (line_.size() + part.size() >= kMaxHistoryLine) {
        // Too long to be one of ours: skip it whole rather than hold it in memory.
        skipping_ = true;
        skippedBytes_ = line_.size() + part.size();
        line_.clear();
        line_.shrink_to_fit();
      } else {
        line_.append(part);
      }
      if (nl == std::string_view::npos) return;
      endLine();
      chunk.remove_prefix(nl + 1);
    }
  }

  void finish() {
    if (!dropping_ && (skipping_ || !line_.empty())) endLine();
  }

  std::deque<Event>& events() { return events_; }
  std::vector<SkippedLine>& skipped() { return skipped_; }

 private:
  void endLine() {
    ++lineNo_;
    if (skipping_) {
      skipped_.push_back({lineNo_, skippedBytes_});
      skipping_ = false;
      skippedBytes_ = 0;
      return;
    }
    std::string_view text = line_;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    take(text);
    line_.clear();
  }

  // A line that does not decode, or whose sequence is not above 0, is left out.
  void take(std::string_view text) {
    auto doc = platform::json::parse(std::string(text));
    if (!doc) return;
    Event e;
    if (!decodeEvent(doc->root(), e) || e.Sequence <= 0) return;
    events_.push_back(std::move(e));
    if (static_cast<int64_t>(events_.size()) > capacity_) events_.pop_front();
  }

  int64_t capacity_;
  std::string line_;
  bool dropping_ = false;
  bool skipping_ = false;
  uint64_t skippedBytes_ = 0;
  int64_t lineNo_ = 0;
  std::deque<Event> events_;
  std::vector<SkippedLine> skipped_;
};

}  // namespace

// How much history text may wait for the writer before a thread that logs waits for it.
constexpr std::size_t kHistoryQueueBytes = 16 << 20;

HistoryFile::HistoryFile(std::string path, int64_t capacity)
    : path_(std::move(path)), capacity_(capacity), queue_(kHistoryQueueBytes) {}

Result<Restored> HistoryFile::open(std::string path, int64_t capacity) {
  if (auto s = makeDirs(std::filesystem::path(path).parent_path()); !s) {
    return std::unexpected(s.error());
  }
  // Non-blocking, so that a named pipe in the file's place is refused rather than waited on
  // for ever; it changes nothing for a file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, kFileMode);
  if (fd < 0) return std::unexpected(sysError("open", path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const platform::Error err = sysError("stat", path);
    ::close(fd);
    return std::unexpected(err);
  }
  if (auto refused = notAFile(path, st)) {
    ::close(fd);
    return std::unexpected(*refused);
  }

  // Only the end of a file longer than a history can be is read: the newest events are there.
  const uint64_t bound = HistoryReadBound(capacity);
  const uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  Restorer r(capacity);
  uint64_t budget = bound;
  std::optional<platform::Error> readErr;
  if (size > bound) {
    // From the byte before the part read: the partial line up to the first line feed is
    // dropped (nothing but that line feed when a line begins right there).
    if (::lseek(fd, static_cast<off_t>(size - bound - 1), SEEK_SET) < 0) {
      readErr = sysError("seek", path);
    }
    r.dropFirstLine();
    ++budget;
  }
  std::string chunk(64 * 1024, '\0');
  while (!readErr && budget > 0) {
    ssize_t n = ::read(fd, chunk.data(), std::min<uint64_t>(chunk.size(), budget));
    if (n < 0) {
      if (errno == EINTR) continue;
      readErr = sysError("read", path);
      break;
    }
    if (n == 0) break;
    budget -= static_cast<uint64_t>(n);
    r.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  r.finish();
  Status closed = closeFd(fd, path);
  if (readErr) return std::unexpected(*readErr);
  if (!closed) return std::unexpected(closed.error());

  Restored out;
  if (size > bound) out.unread = {size, bound};
  out.events.assign(std::make_move_iterator(r.events().begin()),
                    std::make_move_iterator(r.events().end()));
  out.skipped = std::move(r.skipped());
  out.file.reset(new HistoryFile(std::move(path), capacity));
  HistoryFile& h = *out.file;
  for (const Event& e : out.events) appendLine(h.mirrorNext(), e);
  h.lastCompacted_ = out.events.empty() ? 0 : out.events.back().Sequence;
  if (auto s = h.rewrite(); !s) return std::unexpected(s.error());
  // Else every later line would be lost without a word.
  if (auto s = writable(h.fd_, h.path_); !s) return std::unexpected(s.error());
  h.writer_ = startWriterThread([&h] { h.run(); });
  return out;
}

HistoryFile::~HistoryFile() { (void)close(); }

void HistoryFile::append(int64_t seq, std::string_view line) { (void)queue_.push(seq, line); }

void HistoryFile::flush() { queue_.flush(); }

void HistoryFile::run() {
  constexpr std::string_view kUnnumbered = R"({"sequence":0)";
  Batch batch;
  std::string pending;
  auto appendPending = [&] {
    if (!pending.empty() && fd_ >= 0) (void)writeAll(fd_, pending, path_);
    pending.clear();
  };
  while (queue_.take(batch)) {
    std::size_t at = 0;
    for (const Batch::Line& q : batch.lines) {
      std::string_view text = std::string_view(batch.text).substr(at, q.size);
      at += q.size;
      std::string& line = mirrorNext();
      line.assign(R"({"sequence":)");
      char digits[24];
      auto end = std::to_chars(digits, digits + sizeof digits, q.seq).ptr;
      line.append(digits, end);
      line.append(text.substr(std::min(kUnnumbered.size(), text.size())));
      if (q.seq - lastCompacted_ < capacity_) {
        pending += line;
        continue;
      }
      // A ring's worth since the last rewrite: the file becomes the last `capacity` lines.
      appendPending();
      if (rewrite()) lastCompacted_ = q.seq;
    }
    appendPending();
    queue_.written();
  }
  queue_.stopped();
}

std::string& HistoryFile::mirrorNext() {
  if (static_cast<int64_t>(mirror_.size()) < capacity_) return mirror_.emplace_back();
  std::string& slot = mirror_[mirrorStart_];
  mirrorStart_ = (mirrorStart_ + 1) % mirror_.size();
  return slot;
}

Status HistoryFile::rewrite() {
  if (fd_ >= 0) {
    int fd = fd_;
    fd_ = -1;
    if (auto s = closeFd(fd, path_); !s) return s;
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return std::unexpected(sysError("open", path_));
  std::string lines;
  constexpr std::size_t kChunk = 256 * 1024;
  Status written = Ok();
  for (std::size_t i = 0; i < mirror_.size(); ++i) {
    lines += mirror_[(mirrorStart_ + i) % mirror_.size()];
    if (lines.size() >= kChunk && written) {
      written = writeAll(fd, lines, path_);
      lines.clear();
    }
  }
  if (written) written = writeAll(fd, lines, path_);
  if (!written) {
    ::close(fd);
    return written;
  }
  if (auto s = closeFd(fd, path_); !s) return s;
  fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return std::unexpected(sysError("open", path_));
  fd_ = fd;
  return Ok();
}

Status HistoryFile::close() {
  std::lock_guard lock(closeMu_);
  if (closed_) return Ok();
  closed_ = true;
  queue_.close();
  if (writer_.joinable()) writer_.join();
  if (fd_ < 0) return Ok();
  int fd = fd_;
  fd_ = -1;
  return closeFd(fd, path_);
}

}  // namespace halvo::logging::detail

namespace halvo::logging {

platform::Status CheckHistoryPath(const std::string& path) {
  using detail::sysError;
  using platform::Ok;
  const std::filesystem::path file(path);
  auto folder = detail::probeDirs(file.parent_path(), "open", path);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) {
    // Made whole at the start, by this process. A path that ends in a slash, "." or ".." names
    // a folder, which the start makes and then fails to open as the file.
    const std::filesystem::path name = file.filename();
    if (name.empty() || name == "." || name == "..") {
      return std::unexpected(sysError("open", path, EISDIR));
    }
    return platform::Ok();
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(sysError("open", path));
    // Made where a link that points at nothing yet leads, in that folder (which may be missing).
    const std::filesystem::path made = detail::linkEnd(file);
    const std::filesystem::path dir = made.has_parent_path() ? made.parent_path() : ".";
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      return std::unexpected(sysError("open", path));
    }
    return platform::Ok();
  }
  if (auto refused = detail::notAFile(path, st)) return std::unexpected(*refused);
  // Read back, then rewritten: opened both ways and let go, nothing made or cut; a write of
  // nothing finds a file that opens for writing but takes no line.
  for (int flags : {O_RDONLY, O_WRONLY}) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(sysError("open", path));
    const platform::Status usable = flags == O_WRONLY ? detail::writable(fd, path) : Ok();
    ::close(fd);
    if (!usable) return usable;
  }
  return platform::Ok();
}

}  // namespace halvo::logging
