// zunq_interop: checks that packets made by one build of the library decode with
// another (the Linux shared library and the Windows DLL), through the four exports.
//
//   zunq_interop write DIR   encodes every case that this build can encode, one file each
//   zunq_interop read DIR    decodes every file in DIR and checks it against the case
//
// A case is a ModeWord and a message. Each is encoded from the same fixed key block;
// its file, DIR/<ModeWord>-<message>.zpk, holds the encoder's key block after the call
// (32 bytes, stored form) and then the packet. The reader decodes each packet with the
// same fixed key block and expects the message's own result and text, the header's
// type and mask, the whole file consumed, and the key block the encoder ended with
// (under cipher kind 1 that is the key that travelled in the packet).
// The reader also fails when DIR lacks a case that its own build can encode, so a
// writer that stopped writing a case cannot pass unnoticed.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ZUNQEncode64.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

constexpr int kModeWords[] = {1000, 1001, 1002, 1003, 1004, 1256, 1257, 1258, 1259, 1260};
constexpr int kMask = 0x5A3C1F07;  // applied under cipher kinds 2 and 3, carried by all
constexpr const char* kFileSuffix = ".zpk";
// The longest text that every cipher kind delivers: the 8192 bytes of uncompressed body
// that a receiver accepts, less the body checksum and kind 1's key prefix.
constexpr std::size_t kLongestText = 8192 - 2 - 8;

struct Message {
  const char* name;
  unsigned char type;
  std::string text;      // what ZUNQ_Encode gets
  std::string expected;  // what ZUNQ_Decode hands back; its length is the result
};

// A text that compresses well and one that does not, both of fixed content.
std::string RepeatedText(std::size_t size) {
  const std::string phrase = "every packet carries a header, a checksum and its data; ";
  std::string out;
  while (out.size() < size) out += phrase;
  out.resize(size);
  return out;
}
std::string ScatteredLetters(std::size_t size) {
  std::string out(size, ' ');
  std::uint32_t state = 12345;
  for (char& c : out) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>('!' + (state >> 16) % 94);
  }
  return out;
}

std::vector<Message> Messages() {
  return {
      {"empty", MSG_EMPTY, "", ""},
      {"abc", MSG_TEXT, "abc", "abc"},
      {"repeated", MSG_TEXT_REPLY, RepeatedText(3000), RepeatedText(3000)},
      {"longest", MSG_TEXT, ScatteredLetters(kLongestText), ScatteredLetters(kLongestText)},
      {"connect", MSG_CONNECT, "CONNECT|first|second|CLIENT.DLL|12|-5|six|seven|eight",
       "CONNECT|first|second|CLIENT.DLL|six|seven|"},
      {"connect-reply", MSG_CONNECT_REPLY, "CONNRSP|7|R|QW|12345678|abc|def", "CONNECT|R|12345678|7|"},
  };
}

// The key block both ends start from, in stored form. Byte 0 is not zero, so the
// connect messages use it rather than the built-in block on both ends.
Bytes StartKeyBlock() {
  Bytes key(ZUNQ_KEY_BLOCK_SIZE);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(0x31 + 7 * i);
  return key;
}

std::string FileName(int mode, const Message& m) { return std::to_string(mode) + "-" + m.name + kFileSuffix; }

struct Encoded {
  Bytes keyAfter;
  Bytes packet;
};

std::optional<Encoded> Encode(int mode, const Message& m) {
  Encoded e{StartKeyBlock(), Bytes(ZUNQ_PACKET_CAPACITY)};
  const char* text = m.type == MSG_EMPTY ? nullptr : m.text.c_str();
  const int n = ZUNQ_Encode(mode, kMask, m.type, e.keyAfter.data(), e.packet.data(), text);
  if (n <= 0) return std::nullopt;
  e.packet.resize(static_cast<std::size_t>(n));
  return e;
}

bool WriteFile(const fs::path& path, const Encoded& e) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(e.keyAfter.data()), static_cast<std::streamsize>(e.keyAfter.size()));
  out.write(reinterpret_cast<const char*>(e.packet.data()), static_cast<std::streamsize>(e.packet.size()));
  return static_cast<bool>(out);
}

std::optional<Encoded> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (all.size() <= ZUNQ_KEY_BLOCK_SIZE) return std::nullopt;
  return Encoded{Bytes(all.begin(), all.begin() + ZUNQ_KEY_BLOCK_SIZE),
                 Bytes(all.begin() + ZUNQ_KEY_BLOCK_SIZE, all.end())};
}

void RemoveOldFiles(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == kFileSuffix) fs::remove(entry.path());
}

int Write(const fs::path& dir) {
  fs::create_directories(dir);
  RemoveOldFiles(dir);
  int written = 0;
  for (const int mode : kModeWords) {
    for (const Message& m : Messages()) {
      const std::optional<Encoded> e = Encode(mode, m);
      if (!e) continue;
      if (!WriteFile(dir / FileName(mode, m), *e)) {
        std::fprintf(stderr, "cannot write %s\n", FileName(mode, m).c_str());
        return 1;
      }
      ++written;
    }
  }
  std::printf("wrote %d packets to %s\n", written, dir.string().c_str());
  return written > 0 ? 0 : 1;
}

// Decodes one file's packet as its case says and returns what differs, or "".
std::string CheckPacket(int mode, const Message& m, const Encoded& e) {
  Bytes key = StartKeyBlock();
  Bytes packet = e.packet;
  std::vector<char> text(ZUNQ_TEXT_CAPACITY, 0);
  std::memcpy(text.data(), ZUNQ_CONNECT_PREFIX, std::strlen(ZUNQ_CONNECT_PREFIX));
  int modeOut = -1, maskOut = -1, length = static_cast<int>(packet.size());
  unsigned char typeOut = 0;
  const int result = ZUNQ_Decode(&modeOut, &maskOut, &typeOut, key.data(), text.data(), packet.data(), &length);

  const bool connect = m.type == MSG_CONNECT || m.type == MSG_CONNECT_REPLY;
  const bool delivers = !m.expected.empty();
  std::string faults;
  if (result != static_cast<int>(m.expected.size())) faults += " result " + std::to_string(result);
  if (delivers && std::string(text.data()) != m.expected) faults += " text";
  if (length != static_cast<int>(packet.size())) faults += " consumed " + std::to_string(length);
  if (typeOut != m.type) faults += " type " + std::to_string(typeOut);
  if (maskOut != kMask) faults += " mask";
  if (connect && modeOut != mode) faults += " mode " + std::to_string(modeOut);
  if (key != e.keyAfter) faults += " key block";
  return faults;
}

struct Case {
  int mode;
  Message message;
};

std::optional<Case> CaseOfFile(const std::string& fileName) {
  for (const int mode : kModeWords)
    for (const Message& m : Messages())
      if (FileName(mode, m) == fileName) return Case{mode, m};
  return std::nullopt;
}

// Counts the files of dir that fail, and collects the names of all it read.
int CheckFiles(const fs::path& dir, std::set<std::string>& read) {
  int failures = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != kFileSuffix) continue;
    read.insert(name);
    const std::optional<Case> c = CaseOfFile(name);
    const std::optional<Encoded> e = ReadFile(entry.path());
    const std::string faults = !c ? " not a known case" : !e ? " too short" : CheckPacket(c->mode, c->message, *e);
    if (!faults.empty()) {
      std::printf("FAIL %s:%s\n", name.c_str(), faults.c_str());
      ++failures;
    }
  }
  return failures;
}

int Read(const fs::path& dir) {
  if (!fs::is_directory(dir)) {
    std::fprintf(stderr, "no folder %s\n", dir.string().c_str());
    return 1;
  }
  std::set<std::string> read;
  int failures = CheckFiles(dir, read);
  std::string modesRead, modesMissing;
  for (const int mode : kModeWords) {
    int count = 0;
    for (const Message& m : Messages()) {
      const std::string name = FileName(mode, m);
      if (read.count(name) != 0) {
        ++count;
      } else if (Encode(mode, m)) {
        std::printf("FAIL %s: missing, though this build encodes it\n", name.c_str());
        ++failures;
      }
    }
    // Appended piece by piece: GCC 12 takes "..." + std::to_string(...) for an
    // overlapping copy in Release builds (a false -Wrestrict).
    std::string& list = count > 0 ? modesRead : modesMissing;
    list.append(" ").append(std::to_string(mode));
    if (count > 0) list.append("x").append(std::to_string(count));
  }
  std::printf("read %zu packets from %s, %d failed; ModeWords read:%s; with no packet:%s\n", read.size(),
              dir.string().c_str(), failures, modesRead.c_str(), modesMissing.empty() ? " none" : modesMissing.c_str());
  return failures == 0 && !read.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "write") != 0 && std::strcmp(argv[1], "read") != 0)) {
    std::fprintf(stderr, "usage: zunq_interop write|read DIR\n");
    return 2;
  }
  ZUNQ_Init();
  int status = 2;
  try {
    status = std::strcmp(argv[1], "write") == 0 ? Write(argv[2]) : Read(argv[2]);
  } catch (const std::exception& e) {  // file system errors
    std::fprintf(stderr, "zunq_interop: %s\n", e.what());
  }
  ZUNQ_Cleanup();
  return status;
}
