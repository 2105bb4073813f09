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

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The rule by which the kernel refuses to follow a symbolic link (protected_symlinks):
// not one in a sticky folder that every user may write to (/tmp, say) when it belongs
// to neither the folder's owner nor the one who follows it. Such a link may have been
// planted by another user, to make this run replace a file of its choosing. The one
// test for every output, key file and key log that the tool opens.
bool FollowingIsSafe(const std::string& link, const struct stat& linkStat) {
  struct stat folder;
  if (::stat(FolderOf(link).c_str(), &folder) != 0) return false;
  const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return !shared || linkStat.st_uid == folder.st_uid || linkStat.st_uid == ::geteuid();
}

ToolError UnsafeLink(const std::string& link) {
  return ToolError("symbolic link '" + link +
                   "' lies in a sticky folder that every user can write to, and neither the folder's owner "
                   "nor you own it; it is not followed");
}

// Refuses a secret (a key file, a key log) that another user owns, or that other
// users may open; verb says what --force would do with it ("uses", "replaces").
void RefuseExposedSecret(const struct stat& st, std::string_view what, const std::string& path,
                         std::string_view verb) {
  const std::string named = std::string(what) + " '" + path + "' ";
  const std::string force = "--force " + std::string(verb) + " it anyway";
  if (st.st_uid != ::geteuid())
    throw ToolError(named + "belongs to another user (uid " + std::to_string(st.st_uid) + "); " + force);
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw ToolError(named + "is open to other users (mode " + mode + "); chmod 600 it, or " + force);
  }
}

// The path a chain of symbolic links ends at (which need not exist yet). Each link on
// the way must pass FollowingIsSafe: the tool resolves the links itself (so that a
// file is replaced rather than written through), and the kernel's own check never
// sees them.
std::string FollowLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (!FollowingIsSafe(path, st)) throw UnsafeLink(path);
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return path;
    target.resize(static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    path = target.front() == '/' || slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
  }
  throw std::system_error(ELOOP, std::generic_category());
}

mode_t NewFileMode(bool secret) {
  if (secret) return 0600;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

[[noreturn]] void ThrowSystemError() { throw std::system_error(errno, std::generic_category()); }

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

KeyBlock KeyBlockFromHex(std::string_view hex, std::string_view what) {
  const std::vector<std::uint8_t> bytes = ParseHex(hex, what);
  if (bytes.size() != std::tuple_size_v<zunq::KeyBytes>)
    throw ToolError(std::string(what) + " needs 64 hex digits (32 bytes), not " + std::to_string(bytes.size() * 2));
  KeyBlock block;
  std::memcpy(block.data(), bytes.data(), block.size());
  return block;
}

// A descriptor's key block: exactly 32 raw bytes, or 64 hex digits and a line feed.
KeyBlock KeyBlockFromDescriptor(int fd) {
  const std::string name = "key descriptor " + std::to_string(fd);
  const std::vector<std::uint8_t> bytes = ReadUpTo(fd, 2 * std::tuple_size_v<zunq::KeyBytes> + 2, name);
  KeyBlock block;
  if (bytes.size() == block.size()) {
    std::memcpy(block.data(), bytes.data(), block.size());
    return block;
  }
  if (bytes.size() > 2 * block.size() + 2)
    throw ToolError(name + " holds more than a key block (32 bytes, or 64 hex digits)");
  return KeyBlockFromHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), name);
}

// Opens and locks the key file, through links that FollowingIsSafe lets it follow, and
// refuses one that another user owns or may open (unless force). A run that waited for
// the lock may find the file replaced meanwhile; it then locks the new one.
int OpenLockedKeyFile(const std::string& path, bool force) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string target;
    try {
      target = FollowLinks(path);
    } catch (const ToolError& e) {
      throw ToolError("cannot read " + Quoted("key file", path) + ": " + e.what());
    }
    Descriptor fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
    if (fd.get() < 0) throw ToolError("cannot read " + Quoted("key file", path) + ": " + SystemMessage(errno));
    struct stat held, named;
    if (::fstat(fd.get(), &held) != 0) ThrowSystemError();
    if (!S_ISREG(held.st_mode)) return fd.release();
    if (!force) RefuseExposedSecret(held, "key file", path, "uses");
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      std::fprintf(stderr, "zunq: waiting for another run to release key file '%s'\n", path.c_str());
      if (::flock(fd.get(), LOCK_EX) != 0) ThrowSystemError();
    }
    if (::lstat(target.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
      return fd.release();
  }
  throw ToolError("key file '" + path + "' keeps being replaced while this run waits for it");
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

LineRead ReadLine(std::FILE* from, std::size_t limit, std::string& line) {
  line.clear();
  int c = 0;
  // One byte more than the limit may be the carriage return of a CR LF line end.
  while ((c = std::fgetc(from)) != EOF && c != '\n') {
    if (line.size() > limit) return LineRead::kTooLong;
    line.push_back(static_cast<char>(c));
  }
  if (c == EOF && line.empty()) return LineRead::kEnd;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line.size() > limit ? LineRead::kTooLong : LineRead::kLine;
}

void AddKeyOptions(CLI::App& command, KeyOptions& options) {
  CLI::Option* file =
      command
          .add_option("--key-file", options.file,
                      "Read the key block (32 bytes, stored form) from FILE, locked for the run, and write it "
                      "back when it moves on (recommended); - reads it from standard input")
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
  command
      .add_option("--save-key", options.save,
                  "Write the key block, once it moves on, to FILE (owner-only) instead of the key file; "
                  "/dev/fd/N writes it to descriptor N")
      ->type_name("FILE");
  command.add_flag("--show-keys", options.showKeys, "Show key material (key blocks) in the output");
  if (command.get_option_no_throw("--force") == nullptr)
    command.add_flag("--force", options.force,
                     "Use and replace key files that another user owns or that other users may open");
}

void AddNoSaveKeyOption(CLI::App& command, KeyOptions& options) {
  command.add_flag("--no-save-key", options.noSave,
                   "Leave the key file as it is (read a capture again from the same start key)");
}

KeyStore::KeyStore(const KeyOptions& options) : options_(options) {
  if (options.file == "-") {
    block_ = KeyBlockFromDescriptor(STDIN_FILENO);
  } else if (!options.file.empty()) {
    if (::access(options.file.c_str(), F_OK) != 0 && errno == ENOENT)
      throw ToolError("cannot read key file '" + options.file + "': " + std::strerror(ENOENT) +
                      " (make one with: zunq keygen " + options.file + ")");
    lockDescriptor_ = OpenLockedKeyFile(options.file, options.force);
    const std::vector<std::uint8_t> bytes = ReadUpTo(lockDescriptor_, block_.size(), Quoted("key file", options.file));
    if (bytes.size() != block_.size())
      throw ToolError("key file '" + options.file + "' holds " +
                      (bytes.size() > block_.size() ? std::string("more than 32") : std::to_string(bytes.size())) +
                      " bytes; a key block is exactly 32 bytes");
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
  if (!changed() || options_.noSave) return;
  if (!options_.save.empty()) {
    WriteOutput(options_.save, block_, true, "key file", options_.force);
    return;
  }
  if (!options_.file.empty() && options_.file != "-") {
    WriteOutput(options_.file, block_, true, "key file", options_.force);
    return;
  }
  if (options_.file.empty() && options_.hex.empty() && options_.environment.empty() && options_.descriptor < 0) return;
  if (options_.showKeys)
    std::fprintf(stderr, "zunq: key block now %s\n", FormatHex(block_, "").c_str());
  else
    std::fprintf(stderr,
                 "zunq: the key block moved on; it is not kept (use --save-key FILE) or shown (--show-keys)\n");
}

KeyBlock LoadKeyBlock(const KeyOptions& options) {
  KeyStore store(options);
  return store.block();
}

std::vector<std::string> TakeArguments(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  constexpr std::string_view kOption = "--key-block";
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == kOption && i + 1 < argc) {
      std::memset(argv[i + 1], 'x', std::strlen(argv[i + 1]));
    } else if (argument.substr(0, kOption.size() + 1) == std::string(kOption) + "=") {
      std::memset(argv[i] + kOption.size() + 1, 'x', argument.size() - kOption.size() - 1);
    }
  }
  return arguments;
}

}  // namespace zunq_tool
