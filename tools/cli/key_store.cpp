/*
 * Gets a run's key block from the source that the options name and puts it out again if it
 * changed. The constructor picks the source, locks a regular key file before reading it and keeps
 * a copy of the block as it began; the run then changes the block in place through block(), and
 * Save compares the two. Save has to be called, since the destructor only lets go of the key file.
 * Environment and command line text share one hex reader with descriptors, while a key file must
 * hold raw bytes.
 */
#include "cli/key_store.h"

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

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/file_checks.h"
#include "cli/hex.h"
#include "cli/streams.h"

namespace zunq_tool {
namespace {

KeyBlock KeyBlockFromHex(std::string_view hex, std::string_view what) {
  const std::vector<std::uint8_t> bytes = ParseHex(hex, what);
  // The message counts digits, not bytes: 31 bytes read give "not 62".
  if (bytes.size() != std::tuple_size_v<zunq::KeyBytes>)
    throw ToolError(std::string(what) + " needs 64 hex digits (32 bytes), not " + std::to_string(bytes.size() * 2));
  KeyBlock block;
  std::memcpy(block.data(), bytes.data(), block.size());
  return block;
}

// A descriptor's key block: exactly 32 raw bytes, or 64 hex digits and a line feed.
KeyBlock KeyBlockFromDescriptor(int fd) {
  const std::string name = "key descriptor " + std::to_string(fd);
  // The limit of 66 leaves room for 64 digits and a line end of two bytes; a longer result is
  // refused below.
  const std::vector<std::uint8_t> bytes = ReadUpTo(fd, 2 * std::tuple_size_v<zunq::KeyBytes> + 2, name);
  KeyBlock block;
  // Length alone tells the forms apart: 32 bytes are taken as raw even if they all look like
  // digits, while 65, digits and a line feed, go on to the hex reader.
  if (bytes.size() == block.size()) {
    std::memcpy(block.data(), bytes.data(), block.size());
    return block;
  }
  if (bytes.size() > 2 * block.size() + 2)
    throw ToolError(name + " holds more than a key block (32 bytes, or 64 hex digits)");
  return KeyBlockFromHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), name);
}

}  // namespace

#ifndef _WIN32
// Opens and locks the key file, through links that FollowingIsSafe lets it follow, and
// refuses one that another user owns or may open (unless force). A run that waited for
// the lock may find the file replaced meanwhile; it then locks the new one.
int OpenLockedKeyFile(const std::string& path, bool force, bool onlyRead) {
  // Each round resolves, opens, checks and locks afresh, because what was learned about a replaced
  // file does not hold for its successor.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string target;
    try {
      target = FollowLinks(path);
    } catch (const ToolError& e) {
      throw ToolError("cannot read " + Quoted("key file", path) + ": " + e.what());
    }
    // The links are already resolved, so O_NOFOLLOW makes the open fail if the last name has
    // become a link since.
    Descriptor fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
    if (fd.get() < 0) throw ToolError("cannot read " + Quoted("key file", path) + ": " + SystemMessage(errno));
    struct stat held, named;
    if (::fstat(fd.get(), &held) != 0) ThrowSystemError();
    // A pipe or device is returned as it is, without the exposure check or the lock.
    if (!S_ISREG(held.st_mode)) return fd.release();
    if (!force && onlyRead) RefuseExposedReadOnlySecret(held, "key file", target, path);
    else if (!force) RefuseExposedSecret(held, "key file", path, "uses");
    // The first try does not block, so that the message can be printed before the wait begins.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      std::fprintf(stderr, "zunq: waiting for another run to release key file '%s'\n", path.c_str());
      if (::flock(fd.get(), LOCK_EX) != 0) ThrowSystemError();
    }
    // The lock belongs to the open file, not to its name. Say this run waited on inode 10 and the
    // holder put inode 11 in its place: the numbers differ, so the outdated block in 10 is not
    // used and the next round opens 11.
    if (::lstat(target.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
      return fd.release();
  }
  throw ToolError("key file '" + path + "' keeps being replaced while this run waits for it");
}
#endif

// CLI11 stores into options when the command line is parsed, so options must outlive the parse.
void AddKeyOptions(CLI::App& command, KeyOptions& options) {
  CLI::Option* file =
      command
          .add_option("--key-file", options.file,
                      "Read the key block (32 bytes, stored form) from FILE, locked for the run, and write it "
                      "back when it moves on (recommended); - reads it from standard input")
          ->type_name("FILE");
  // The range keeps negative numbers out, since -1 means that no descriptor was given.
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
  // Two sources together fail at parsing, so the order of the tests in KeyStore's constructor does
  // not choose between them. CLI11 throws when an option excludes itself, hence a != b.
  for (CLI::Option* a : sources)
    for (CLI::Option* b : sources)
      if (a != b) a->excludes(b);
  command
      .add_option("--save-key", options.save,
                  "Write the key block, once it moves on, to FILE (owner-only) instead of the key file; "
                  "/dev/fd/N writes it to descriptor N")
      ->type_name("FILE");
  command.add_flag("--show-keys", options.showKeys, "Show key material (key blocks) in the output");
  // CLI11 throws on a second option of the same name, so a command with its own --force must add
  // it before this call.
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
    // This test only adds the hint on making a missing file; other failures are left to
    // OpenLockedKeyFile.
    if (::access(options.file.c_str(), F_OK) != 0 && errno == ENOENT)
      throw ToolError("cannot read key file '" + options.file + "': " + std::strerror(ENOENT) +
                      " (make one with: zunq keygen " + options.file + ")");
    // The lock comes before the read: a run that read first could start from a block that the
    // holder is about to replace.
    lockDescriptor_ = OpenLockedKeyFile(options.file, options.force, options.onlyRead);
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
  // Taken after every branch, since changed() measures against this copy.
  initial_ = block_;
}

KeyStore::~KeyStore() {
  // Closing also drops the lock. -1 stands for no key file, and the standard streams are left
  // open.
  if (lockDescriptor_ > STDERR_FILENO) ::close(lockDescriptor_);
}

void KeyStore::Save() {
  // --no-save-key wins over --save-key, which in turn wins over the key file.
  if (!changed() || options_.noSave) return;
  if (!options_.save.empty()) {
    WriteOutput(options_.save, block_, true, "key file", options_.force);
    return;
  }
  if (!options_.file.empty() && options_.file != "-") {
#ifdef _WIN32
    if (lockDescriptor_ >= 0) {
      RewriteLockedKeyFile(lockDescriptor_, block_, options_.file);
      return;
    }
#endif
    WriteOutput(options_.file, block_, true, "key file", options_.force);
    return;
  }
  // A run given no key source ends silently; past this line the block came from a source that is
  // not written back.
  if (options_.file.empty() && options_.hex.empty() && options_.environment.empty() && options_.descriptor < 0) return;
  // The empty separator gives 64 digits in a row, a form that --key-block takes again.
  if (options_.showKeys)
    std::fprintf(stderr, "zunq: key block now %s\n", FormatHex(block_, "").c_str());
  else
    std::fprintf(stderr,
                 "zunq: the key block moved on; it is not kept (use --save-key FILE) or shown (--show-keys)\n");
}

KeyBlock LoadKeyBlock(const KeyOptions& options) {
  KeyStore store(options);
  // The block is copied into the result before store is destroyed, so changes to it reach no key
  // file.
  return store.block();
}

}  // namespace zunq_tool
