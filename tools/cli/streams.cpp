#include "cli/streams.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include "cli/posix_windows.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "cli/command.h"
#include "cli/file_checks.h"
#include "cli/hex.h"

namespace zunq_tool {
namespace {

volatile std::sig_atomic_t interrupted = 0;

extern "C" void NoteInterrupt(int) { interrupted = 1; }

bool WriteAll(int fd, std::span<const std::uint8_t> bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
  return true;
}

class RawSource final : public ByteSource {
 public:
  RawSource(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  std::size_t Read(std::span<std::uint8_t> area) override {
    const ssize_t got = ReadSome(fd_.get(), area);
    if (got < 0) throw ToolError("cannot read input " + name_ + ": " + SystemMessage(errno));
    return static_cast<std::size_t>(got);
  }

 private:
  Descriptor fd_;
  std::string name_;
};

// Hex text turned into bytes line by line; the repeats that a "*" line stands for are
// handed out as they are read, never held.
class HexSource final : public ByteSource {
 public:
  HexSource(int fd, std::string name) : raw_(fd, name), parser_(std::move(name)) {}

  std::size_t Read(std::span<std::uint8_t> area) override {
    for (;;) {
      if (repeats_ > 0) return CopyRepeats(area);
      if (readyAt_ < ready_.size()) {
        const std::size_t n = std::min(area.size(), ready_.size() - readyAt_);
        std::memcpy(area.data(), ready_.data() + readyAt_, n);
        readyAt_ += n;
        return n;
      }
      if (ended_) return 0;
      ready_.clear();
      readyAt_ = 0;
      NextLine();
    }
  }

 private:
  // Longer lines can only be plain pairs, which are parsed piece by piece.
  static constexpr std::size_t kLongestLine = 1 << 16;

  std::size_t CopyRepeats(std::span<std::uint8_t> area) {
    std::size_t n = 0;
    for (; n < area.size() && repeats_ > 0; ++n, --repeats_) {
      area[n] = pattern_[patternAt_];
      patternAt_ = (patternAt_ + 1) % pattern_.size();
    }
    return n;
  }

  void Take(HexDumpParser::Line line) {
    repeats_ = line.repeats;
    pattern_ = std::move(line.pattern);
    patternAt_ = 0;
    ready_ = std::move(line.bytes);
  }

  // Parses the next line (or piece of an overlong line), reading more when needed.
  void NextLine() {
    for (;;) {
      const std::size_t end = text_.find('\n', scanned_);
      if (end != std::string::npos) {
        const std::string_view line(text_.data() + lineStart_, end - lineStart_);
        if (longLine_) {
          parser_.ParsePiece(line, ready_);
          parser_.EndLongLine();
          longLine_ = false;
        } else {
          Take(parser_.Parse(line));
        }
        lineStart_ = scanned_ = end + 1;
        return;
      }
      scanned_ = text_.size();
      if (text_.size() - lineStart_ > kLongestLine) {
        parser_.ParsePiece(std::string_view(text_).substr(lineStart_), ready_);
        longLine_ = true;
        text_.clear();
        lineStart_ = scanned_ = 0;
        return;
      }
      if (!ReadMore()) return;
    }
  }

  // False at the end of the input, once the last line is parsed.
  bool ReadMore() {
    text_.erase(0, lineStart_);
    scanned_ -= lineStart_;
    lineStart_ = 0;
    std::array<std::uint8_t, 4096> chunk;
    const std::size_t got = raw_.Read(chunk);
    if (got > 0) {
      text_.append(reinterpret_cast<const char*>(chunk.data()), got);
      return true;
    }
    if (longLine_)
      parser_.ParsePiece(text_, ready_);
    else if (!text_.empty())
      Take(parser_.Parse(text_));
    text_.clear();
    parser_.Finish();
    ended_ = true;
    return false;
  }

  RawSource raw_;
  HexDumpParser parser_;
  std::string text_;
  std::size_t lineStart_ = 0, scanned_ = 0;
  bool longLine_ = false, ended_ = false;
  std::vector<std::uint8_t> ready_;
  std::size_t readyAt_ = 0;
  std::uint64_t repeats_ = 0;
  std::vector<std::uint8_t> pattern_;
  std::size_t patternAt_ = 0;
};

int OpenForReading(const std::string& path, std::string_view what) {
  if (IsStandardStream(path)) return STDIN_FILENO;
#ifdef _WIN32
  // Windows refuses to open a folder at all ("Permission denied"); say what it is.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    throw ToolError("cannot read " + Quoted(what, path) + ": " + SystemMessage(EISDIR));
#endif
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw ToolError("cannot read " + Quoted(what, path) + ": " + SystemMessage(errno));
  return fd;
}

// /dev/stdout, /dev/fd/N and /proc/self/fd/N name a descriptor this process holds:
// written as that descriptor, as a shell does, never replaced.
int NamedDescriptor(const std::string& path) noexcept {
  if (path == "-" || path == "/dev/stdout") return STDOUT_FILENO;
  if (path == "/dev/stderr") return STDERR_FILENO;
  for (const std::string_view prefix : {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/")}) {
    if (path.compare(0, prefix.size(), prefix) != 0 || path.size() == prefix.size()) continue;
    int fd = 0;
    for (const char c : std::string_view(path).substr(prefix.size())) {
      if (c < '0' || c > '9' || fd > 100000) return -1;
      fd = fd * 10 + (c - '0');
    }
    return fd;
  }
  return -1;
}

mode_t NewFileMode(bool secret) {
  if (secret) return 0600;
  const mode_t mask = static_cast<mode_t>(::umask(0));
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

// What the new file takes over from the one it replaces: an ordinary output keeps the
// mode and group of the caller's own file; a file of another user is replaced by one of
// the caller's, with the mode of a new file. A secret is always 0600.
struct Kept {
  bool group = false;
  gid_t gid = 0;
  mode_t mode = 0;
};

Kept KeptFrom(const struct stat* old, bool secret) {
  Kept kept;
  kept.mode = NewFileMode(secret);
  if (old == nullptr || secret || old->st_uid != ::geteuid()) return kept;
  kept.group = true;
  kept.gid = old->st_gid;
  kept.mode = old->st_mode & 07777;
  return kept;
}

// The temporary file is created owner-only and filled before it takes its mode, so no
// other user can open it while it holds bytes that the final mode would not show them.
void ReplaceFile(const std::string& target, std::span<const std::uint8_t> bytes, const Kept& kept) {
  std::string temporary = target + ".tmp-XXXXXX";
  Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) ThrowSystemError();
  try {
    if (!WriteAll(fd.get(), bytes) || ::fsync(fd.get()) != 0) ThrowSystemError();
    if (kept.group) (void)!::fchown(fd.get(), static_cast<uid_t>(-1), kept.gid);
    if (::fchmod(fd.get(), kept.mode) != 0) ThrowSystemError();
    if (::close(fd.release()) != 0) ThrowSystemError();
#ifdef _WIN32
    // Written through: the new name reaches the disk with the move itself.
    if (::ReplaceName(temporary.c_str(), target.c_str()) != 0) ThrowSystemError();
#else
    if (::rename(temporary.c_str(), target.c_str()) != 0) ThrowSystemError();
#endif
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
#ifndef _WIN32
  // The rename itself reaches the disk only with its folder.
  Descriptor folder(::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0 || ::fsync(folder.get()) != 0) ThrowSystemError();
#endif
}

void WriteInPlace(const std::string& path, std::span<const std::uint8_t> bytes) {
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
  if (fd.get() < 0 || !WriteAll(fd.get(), bytes)) ThrowSystemError();
  if (::close(fd.release()) != 0) ThrowSystemError();
}

void WriteToPath(const std::string& path, std::span<const std::uint8_t> bytes, bool secret, bool force,
                 std::string_view what) {
  const std::string target = FollowLinks(path);
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) ThrowSystemError();
    ReplaceFile(target, bytes, KeptFrom(nullptr, secret));
  } else if (S_ISREG(st.st_mode)) {
    if (secret && !force) RefuseExposedSecret(st, what, path, "replaces");
    ReplaceFile(target, bytes, KeptFrom(&st, secret));
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode)) {
    WriteInPlace(target, bytes);
  } else {
    throw std::system_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, std::generic_category());
  }
}

}  // namespace

std::string DescribeInput(const std::string& path) {
  return IsStandardStream(path) ? "standard input" : "'" + path + "'";
}

std::unique_ptr<ByteSource> OpenStream(const std::string& path, bool hex) {
  const int fd = OpenForReading(path, "input");
  if (hex) return std::make_unique<HexSource>(fd, DescribeInput(path));
  return std::make_unique<RawSource>(fd, DescribeInput(path));
}

void EndInputOnInterrupt() {
#ifdef _WIN32
  // Ctrl-C and Ctrl-Break reach a console program as SIGINT and SIGBREAK.
  std::signal(SIGINT, NoteInterrupt);
  std::signal(SIGBREAK, NoteInterrupt);
  std::signal(SIGTERM, NoteInterrupt);
#else
  struct sigaction action {};
  action.sa_handler = NoteInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the read in progress returns
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
#endif
}

bool Interrupted() noexcept { return interrupted != 0; }

std::vector<std::uint8_t> ReadBounded(const std::string& path, std::size_t limit, std::string_view what) {
  const std::string name = IsStandardStream(path) ? std::string(what) + " from standard input" : Quoted(what, path);
  Descriptor fd(OpenForReading(path, what));
  std::vector<std::uint8_t> bytes = ReadUpTo(fd.get(), limit, name);
  if (bytes.size() > limit) throw ToolError(name + " is longer than " + std::to_string(limit) + " bytes");
  return bytes;
}

void WriteOutput(const std::string& path, std::span<const std::uint8_t> bytes, bool secret, std::string_view what,
                 bool force) {
  if (const int fd = NamedDescriptor(path); fd >= 0) {
    const std::string where = fd == STDOUT_FILENO ? "standard output" : path;
    if (secret && (fd == STDOUT_FILENO || fd == STDERR_FILENO || ::isatty(fd) == 1))
      throw ToolError("cannot write " + std::string(what) + " to " + where +
                      ": key material goes to a file or a descriptor of its own, never to a terminal or to "
                      "standard output (--show-keys shows it)");
    if (std::fflush(stdout) != 0 || !WriteAll(fd, bytes))
      throw ToolError("cannot write " + std::string(what) + " to " + where + ": " + SystemMessage(errno));
    return;
  }
  try {
    WriteToPath(path, bytes, secret, force, what);
  } catch (const std::system_error& e) {
    throw ToolError("cannot write " + Quoted(what, path) + ": " + e.code().message());
  } catch (const ToolError& e) {
    throw ToolError("cannot write " + Quoted(what, path) + ": " + e.what());
  }
}

}  // namespace zunq_tool
