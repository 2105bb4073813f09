// Key blocks: where a run takes its key block from, and key files kept safe from other
// local users (locked for the run, written back when the block moves on).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "zunq/codec.hpp"

namespace CLI {
class App;
}

namespace zunq_tool {

using zunq::KeyBlock;

// Where the connection's key block (32 bytes, stored form) comes from: a key file that
// is written back when the block moves on ("-": standard input, never written back), a
// file descriptor, an environment variable, or --key-block on the command line (which
// other users can read in the process list). 32 zero bytes when none is given. The
// block that moves on goes to --save-key FILE where given, else back to the key file.
// A key file that another user owns, or that other users may open, is refused unless
// force.
struct KeyOptions {
  std::string hex;
  std::string file;
  std::string environment;
  int descriptor = -1;
  std::string save;
  bool showKeys = false;
  bool force = false;
  bool noSave = false;  // --no-save-key: the block that the run ends with is dropped
  // The key file is only read, never written back (a server's start key): it may also
  // be root's with mode 0640 or stricter, for a group to read, or lie in the service's
  // credentials folder (RefuseExposedReadOnlySecret).
  bool onlyRead = false;
};
// --key-file, --key-fd, --key-block-env, --key-block, --save-key, --show-keys, and
// --force unless the command has one already (which then sets options.force itself).
void AddKeyOptions(CLI::App& command, KeyOptions& options);
// Whether the key block is read from standard input.
inline bool KeyFromStandardInput(const KeyOptions& options) noexcept { return options.file == "-"; }
// --no-save-key, for the readers of captures: the key file is only read, so that the
// same capture decodes again from the same start key.
void AddNoSaveKeyOption(CLI::App& command, KeyOptions& options);

// The key block of one run. A key file is opened and locked (flock) for the whole run,
// so that two runs on one file take turns and neither loses the other's update.
class KeyStore {
 public:
  explicit KeyStore(const KeyOptions& options);
  ~KeyStore();
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  KeyBlock& block() noexcept { return block_; }
  bool changed() const noexcept { return block_ != initial_; }
  // Writes a changed block back to the key file; elsewhere tells on standard error
  // that it moved on (showing it only with --show-keys).
  void Save();

 private:
  KeyOptions options_;
  KeyBlock block_{};
  KeyBlock initial_{};
  int lockDescriptor_ = -1;
};

// Opens the key file at path for reading and locks it for the run (waiting for another
// run that holds it), refusing one that others may open unless force (onlyRead: under
// the rule of RefuseExposedReadOnlySecret). The descriptor.
// Windows has a form of its own (key_store_windows.cpp).
int OpenLockedKeyFile(const std::string& path, bool force, bool onlyRead);
#ifdef _WIN32
// Windows cannot replace a file that is open, so the block that moves on is written
// into the held, locked key file itself (32 bytes, one write, flushed).
void RewriteLockedKeyFile(int fd, std::span<const std::uint8_t> bytes, const std::string& path);
#endif

// The key block of options, only read (the lock on a key file is held just for the read).
KeyBlock LoadKeyBlock(const KeyOptions& options);

}  // namespace zunq_tool
