#include "files.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command.h"
#include "hex.h"

namespace zunq_tool {
namespace {

volatile std::sig_atomic_t interrupted = 0;

extern "C" void NoteInterrupt(int) { interrupted = 1; }

std::string Quoted(std::string_view what, const std::string& path) { return std::string(what) + " '" + path + "'"; }

std::string SystemMessage(int error) { return std::strerror(error); }

bool IsStandardStream(const std::string& path) noexcept { return path.empty() || path == "-"; }

// Closes a descriptor that this file opened (never the standard ones).
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
  ~Descriptor() { Reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) noexcept {
    if (fd_ > STDERR_FILENO) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// One read(2): bytes as soon as any are there; 0 at the end or after an interrupt.
// -1 with errno on failure.
ssize_t ReadSome(int fd, std::span<std::uint8_t> area) noexcept {
  for (;;) {
    const ssize_t got = ::read(fd, area.data(), area.size());
    if (got >= 0) return got;
    if (errno != EINTR) return -1;
    if (interrupted) return 0;
  }
}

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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw ToolError("cannot read " + Quoted(what, path) + ": " + SystemMessage(errno));
  return fd;
}

// Up to limit + 1 bytes, so that the caller can tell a longer input.
std::vector<std::uint8_t> ReadUpTo(int fd, std::size_t limit, const std::string& name) {
  std::vector<std::uint8_t> bytes(limit + 1);
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t got = ReadSome(fd, std::span(bytes).subspan(have));
    if (got < 0) throw ToolError("cannot read " + name + ": " + SystemMessage(errno));
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  bytes.resize(have);
  return bytes;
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

// The path a chain of symbolic links ends at (which need not exist yet).
std::string FollowLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return path;
    target.resize(static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    path = target.front() == '/' || slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
  }
  throw std::system_error(ELOOP, std::generic_category());
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

mode_t NewFileMode(bool ownerOnly) {
  if (ownerOnly) return 0600;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

[[noreturn]] void ThrowSystemError() { throw std::system_error(errno, std::generic_category()); }

// The temporary file is created owner-only and filled before it takes the old file's
// owner, group and mode, so no other user can open it while it holds new bytes that
// the old file's mode would not have shown them.
void ReplaceFile(const std::string& target, std::span<const std::uint8_t> bytes, const struct stat* old,
                 bool ownerOnly) {
  std::string temporary = target + ".tmp-XXXXXX";
  Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) ThrowSystemError();
  try {
    if (!WriteAll(fd.get(), bytes) || ::fsync(fd.get()) != 0) ThrowSystemError();
    if (old != nullptr && ::fchown(fd.get(), old->st_uid, old->st_gid) != 0)
      (void)!::fchown(fd.get(), static_cast<uid_t>(-1), old->st_gid);  // the group, where the owner cannot move
    const mode_t mode = old != nullptr ? old->st_mode & 07777 : NewFileMode(ownerOnly);
    if (::fchmod(fd.get(), mode) != 0) ThrowSystemError();
    if (::close(fd.release()) != 0) ThrowSystemError();
    if (::rename(temporary.c_str(), target.c_str()) != 0) ThrowSystemError();
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  // The rename itself reaches the disk only with its folder.
  Descriptor folder(::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0 || ::fsync(folder.get()) != 0) ThrowSystemError();
}

void WriteInPlace(const std::string& path, std::span<const std::uint8_t> bytes) {
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0 || !WriteAll(fd.get(), bytes)) ThrowSystemError();
  if (::close(fd.release()) != 0) ThrowSystemError();
}

void WriteToPath(const std::string& path, std::span<const std::uint8_t> bytes, bool ownerOnly) {
  const std::string target = FollowLinks(path);
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) ThrowSystemError();
    ReplaceFile(target, bytes, nullptr, ownerOnly);
  } else if (S_ISREG(st.st_mode)) {
    ReplaceFile(target, bytes, &st, ownerOnly);
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode)) {
    WriteInPlace(target, bytes);
  } else {
    throw std::system_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, std::generic_category());
  }
}

KeyBlock KeyBlockFromHex(std::string_view hex, std::string_view what) {
  const std::vector<std::uint8_t> bytes = ParseHex(hex, what);
  if (bytes.size() != ZUNQ_KEY_BLOCK_SIZE)
    throw ToolError(std::string(what) + " needs 64 hex digits (32 bytes), not " + std::to_string(bytes.size() * 2));
  KeyBlock block;
  std::memcpy(block.data(), bytes.data(), block.size());
  return block;
}

// A descriptor's key block: exactly 32 raw bytes, or 64 hex digits and a line feed.
KeyBlock KeyBlockFromDescriptor(int fd) {
  const std::string name = "key descriptor " + std::to_string(fd);
  const std::vector<std::uint8_t> bytes = ReadUpTo(fd, 2 * ZUNQ_KEY_BLOCK_SIZE + 2, name);
  KeyBlock block;
  if (bytes.size() == block.size()) {
    std::memcpy(block.data(), bytes.data(), block.size());
    return block;
  }
  if (bytes.size() > 2 * block.size() + 2)
    throw ToolError(name + " holds more than a key block (32 bytes, or 64 hex digits)");
  return KeyBlockFromHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), name);
}

// Opens and locks the key file. A run that waited for the lock may find the file
// replaced meanwhile; it then locks the new one.
int OpenLockedKeyFile(const std::string& path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    Descriptor fd(OpenForReading(path, "key file"));
    struct stat held, named;
    if (::fstat(fd.get(), &held) != 0) ThrowSystemError();
    if (!S_ISREG(held.st_mode)) return fd.release();
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      std::fprintf(stderr, "zunq: waiting for another run to release key file '%s'\n", path.c_str());
      if (::flock(fd.get(), LOCK_EX) != 0) ThrowSystemError();
    }
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
      return fd.release();
  }
  throw ToolError("key file '" + path + "' keeps being replaced while this run waits for it");
}

void WarnIfExposed(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 044) != 0)
    std::fprintf(stderr,
                 "zunq: warning: key file '%s' can be read by other users (mode %04o); chmod 600 it\n",
                 path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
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
  struct sigaction action {};
  action.sa_handler = NoteInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the read in progress returns
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted() noexcept { return interrupted != 0; }

std::vector<std::uint8_t> ReadBounded(const std::string& path, std::size_t limit, std::string_view what) {
  const std::string name = IsStandardStream(path) ? std::string(what) + " from standard input" : Quoted(what, path);
  Descriptor fd(OpenForReading(path, what));
  std::vector<std::uint8_t> bytes = ReadUpTo(fd.get(), limit, name);
  if (bytes.size() > limit) throw ToolError(name + " is longer than " + std::to_string(limit) + " bytes");
  return bytes;
}

void WriteOutput(const std::string& path, std::span<const std::uint8_t> bytes, bool ownerOnly,
                 std::string_view what) {
  if (const int fd = NamedDescriptor(path); fd >= 0) {
    if (std::fflush(stdout) != 0 || !WriteAll(fd, bytes))
      throw ToolError("cannot write " + std::string(what) + " to " + (fd == STDOUT_FILENO ? "standard output" : path) +
                      ": " + SystemMessage(errno));
    return;
  }
  try {
    WriteToPath(path, bytes, ownerOnly);
  } catch (const std::system_error& e) {
    throw ToolError("cannot write " + Quoted(what, path) + ": " + e.code().message());
  }
}

void AddKeyOptions(CLI::App& command, KeyOptions& options) {
  CLI::Option* file =
      command
          .add_option("--key-file", options.file,
                      "Read the key block (32 bytes, stored form) from FILE, locked for the run, and write it "
                      "back when it moves on (recommended)")
          ->type_name("FILE");
  CLI::Option* descriptor =
      command.add_option("--key-fd", options.descriptor,
                         "Read the key block from open file descriptor N (32 bytes, or 64 hex digits)")
          ->type_name("N")
          ->check(CLI::Range(0, 1 << 20));
  CLI::Option* environment =
      command.add_option("--key-block-env", options.environment,
                         "Read the key block, 64 hex digits, from environment variable NAME")
          ->type_name("NAME");
  CLI::Option* hex = command
                         .add_option("--key-block", options.hex,
                                     "The key block as 64 hex digits (other users can see it in the process "
                                     "list; prefer the other three)")
                         ->type_name("HEX");
  const std::vector<CLI::Option*> sources{file, descriptor, environment, hex};
  for (CLI::Option* a : sources)
    for (CLI::Option* b : sources)
      if (a != b) a->excludes(b);
  command.add_flag("--show-keys", options.showKeys, "Show key material (key blocks) in the output");
}

KeyStore::KeyStore(const KeyOptions& options) : options_(options) {
  if (!options.file.empty()) {
    lockDescriptor_ = OpenLockedKeyFile(options.file);
    const std::vector<std::uint8_t> bytes = ReadUpTo(lockDescriptor_, block_.size(), Quoted("key file", options.file));
    if (bytes.size() != block_.size())
      throw ToolError("key file '" + options.file + "' holds " +
                      (bytes.size() > block_.size() ? std::string("more than 32") : std::to_string(bytes.size())) +
                      " bytes; a key block is exactly 32 bytes");
    WarnIfExposed(lockDescriptor_, options.file);
    std::memcpy(block_.data(), bytes.data(), block_.size());
  } else if (options.descriptor >= 0) {
    block_ = KeyBlockFromDescriptor(options.descriptor);
  } else if (!options.environment.empty()) {
    const char* value = std::getenv(options.environment.c_str());
    if (value == nullptr) throw ToolError("environment variable " + options.environment + " is not set");
    block_ = KeyBlockFromHex(value, "environment variable " + options.environment);
  } else if (!options.hex.empty()) {
    block_ = KeyBlockFromHex(options.hex, "--key-block");
    std::fprintf(stderr,
                 "zunq: warning: --key-block can be read by other users in the process list; "
                 "prefer --key-file, --key-fd or --key-block-env\n");
  }
  initial_ = block_;
}

KeyStore::~KeyStore() {
  if (lockDescriptor_ > STDERR_FILENO) ::close(lockDescriptor_);
}

void KeyStore::Save() {
  if (!changed()) return;
  if (!options_.file.empty()) {
    WriteOutput(options_.file, block_, true, "key file");
    return;
  }
  if (options_.hex.empty() && options_.environment.empty() && options_.descriptor < 0) return;
  if (options_.showKeys)
    std::fprintf(stderr, "zunq: key block now %s\n", FormatHex(block_, "").c_str());
  else
    std::fprintf(stderr, "zunq: the key block moved on; it is not kept (use --key-file) or shown (--show-keys)\n");
}

KeyBlock LoadKeyBlock(const KeyOptions& options) {
  KeyStore store(options);
  return store.block();
}

void HideKeyArguments(int argc, char** argv) noexcept {
  constexpr std::string_view kOption = "--key-block";
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == kOption && i + 1 < argc) {
      std::memset(argv[i + 1], 'x', std::strlen(argv[i + 1]));
    } else if (argument.substr(0, kOption.size() + 1) == std::string(kOption) + "=") {
      std::memset(argv[i] + kOption.size() + 1, 'x', argument.size() - kOption.size() - 1);
    }
  }
}

}  // namespace zunq_tool
