// The Windows DLL itself, loaded the way a host loads it: the exports by name and by
// ordinal, a packet through the loaded code, load and unload, the critical sections
// under several threads, and the version resource; and the two Windows platform pieces,
// the lock and the random source.
#ifdef _WIN32

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ZUNQEncode64.h"
#include "platform/lock.h"
#include "test_support.h"

namespace zunq {
namespace {

using test::Bytes;
using test::FromHex;
using test::ToHex;

// The DLL next to this test program, so that no other copy on the search path is used.
std::string DllPath() {
  std::array<char, MAX_PATH> path{};
  const DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
  std::string folder(path.data(), n);
  folder.resize(folder.find_last_of("\\/") + 1);
  return folder + "ZUNQEncode64.dll";
}

// A FARPROC as the function type it really has. The detour through void (*)() is the
// one cast between function types that the compiler accepts without a warning.
template <typename Function>
Function As(FARPROC proc) {
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(proc));
}

class LoadedDll {
 public:
  LoadedDll() : module_(LoadLibraryA(DllPath().c_str())) {}
  ~LoadedDll() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  LoadedDll(const LoadedDll&) = delete;
  LoadedDll& operator=(const LoadedDll&) = delete;

  HMODULE module() const { return module_; }
  FARPROC ByName(const char* name) const { return GetProcAddress(module_, name); }
  FARPROC ByOrdinal(WORD ordinal) const { return GetProcAddress(module_, MAKEINTRESOURCEA(ordinal)); }

  decltype(&ZUNQ_Init) init() const { return As<decltype(&ZUNQ_Init)>(ByName("ZUNQ_Init")); }
  decltype(&ZUNQ_Decode) decode() const { return As<decltype(&ZUNQ_Decode)>(ByName("ZUNQ_Decode")); }
  decltype(&ZUNQ_Encode) encode() const { return As<decltype(&ZUNQ_Encode)>(ByName("ZUNQ_Encode")); }
  decltype(&ZUNQ_Cleanup) cleanup() const { return As<decltype(&ZUNQ_Cleanup)>(ByName("ZUNQ_Cleanup")); }

 private:
  HMODULE module_;
};

constexpr const char* kAbcPacket = "03 09 00 01 00 00 05 00 05 00 00 00 00 00 10 6C 9D D6 61 62 63";

TEST(WindowsDll, EachExportHasTheSameAddressByNameAndByOrdinal) {
  const LoadedDll dll;
  ASSERT_NE(dll.module(), nullptr) << DllPath() << " error " << GetLastError();
  const struct {
    const char* name;
    WORD ordinal;
  } exports[] = {{"ZUNQ_Init", 1}, {"ZUNQ_Decode", 2}, {"ZUNQ_Encode", 3}, {"ZUNQ_Cleanup", 4}};
  for (const auto& e : exports) {
    EXPECT_NE(dll.ByName(e.name), nullptr) << e.name;
    EXPECT_EQ(dll.ByName(e.name), dll.ByOrdinal(e.ordinal)) << e.name << " @" << e.ordinal;
  }
  // Nothing else: no fifth ordinal, no entry point or decorated name by name.
  EXPECT_EQ(dll.ByOrdinal(5), nullptr);
  for (const char* other : {"DllMain", "_ZUNQ_Init", "ZUNQ_Init@0", "zunq_init"})
    EXPECT_EQ(dll.ByName(other), nullptr) << other;
}

TEST(WindowsDll, LoadedExportsEncodeAndDecodeAPacket) {
  const LoadedDll dll;
  ASSERT_NE(dll.module(), nullptr);
  EXPECT_TRUE(dll.init()());
  unsigned char key[ZUNQ_KEY_BLOCK_SIZE] = {0x11, 0x22, 0x33};
  Bytes packet(ZUNQ_PACKET_CAPACITY);
  ASSERT_EQ(dll.encode()(1000, 0, MSG_TEXT, key, packet.data(), "abc"), 21);
  packet.resize(21);
  EXPECT_EQ(ToHex(packet), kAbcPacket);

  int mode = -1, mask = -1, length = 21;
  unsigned char type = 0;
  std::vector<char> text(ZUNQ_TEXT_CAPACITY, 'x');
  EXPECT_EQ(dll.decode()(&mode, &mask, &type, key, text.data(), packet.data(), &length), 3);
  EXPECT_STREQ(text.data(), "abc");
  EXPECT_EQ(length, 21);
  EXPECT_EQ(type, MSG_TEXT);
  EXPECT_EQ(mode, -1);
  EXPECT_EQ(key[0], 0x11);
  EXPECT_TRUE(dll.cleanup()());
}

// Every load creates the four critical sections and every unload deletes them; a lock
// left over, deleted twice or missing would fail or crash on one of these rounds.
TEST(WindowsDll, LoadsAndUnloadsRepeatedly) {
  for (int round = 0; round < 20; ++round) {
    {
      const LoadedDll dll;
      ASSERT_NE(dll.module(), nullptr) << "round " << round;
      Bytes packet = FromHex(kAbcPacket);
      unsigned char key[ZUNQ_KEY_BLOCK_SIZE] = {};
      int mode = 0, mask = 0, length = 21;
      unsigned char type = 0;
      char text[ZUNQ_TEXT_CAPACITY];
      EXPECT_EQ(dll.decode()(&mode, &mask, &type, key, text, packet.data(), &length), 3);
      EXPECT_EQ(dll.encode()(1000, 0, MSG_EMPTY, key, packet.data(), nullptr), 16);
    }
    EXPECT_EQ(GetModuleHandleA("ZUNQEncode64.dll"), nullptr) << "still loaded after round " << round;
  }
}

// The ModeWords whose text messages the loaded DLL can round-trip at all; 1000 always.
std::vector<int> WorkingModes(const LoadedDll& dll) {
  std::vector<int> modes;
  for (int mode : {1000, 1001, 1002, 1003, 1256, 1257, 1258, 1259}) {
    unsigned char key[ZUNQ_KEY_BLOCK_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8};
    Bytes packet(ZUNQ_PACKET_CAPACITY);
    if (dll.encode()(mode, 0, MSG_TEXT, key, packet.data(), "probe") > 0) modes.push_back(mode);
  }
  return modes;
}

// Encodes and decodes run on several threads at once through the DLL's locks; each
// thread has its own pair of key blocks, so every message must come through intact and
// both ends of each pair must agree on the key afterwards.
TEST(WindowsDll, ThreadsShareTheLoadedLocks) {
  const LoadedDll dll;
  ASSERT_NE(dll.module(), nullptr);
  ASSERT_TRUE(dll.init()());
  const std::vector<int> modes = WorkingModes(dll);
  ASSERT_FALSE(modes.empty());
  ASSERT_EQ(modes.front(), 1000);

  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  std::array<int, kThreads> failures{};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::array<unsigned char, ZUNQ_KEY_BLOCK_SIZE> sender{}, receiver{};
      for (std::size_t i = 0; i < sender.size(); ++i) sender[i] = receiver[i] = static_cast<unsigned char>(t * 31 + i);
      Bytes packet(ZUNQ_PACKET_CAPACITY);
      std::vector<char> text(ZUNQ_TEXT_CAPACITY);
      for (int round = 0; round < kRounds; ++round) {
        const int mode = modes[static_cast<std::size_t>(round) % modes.size()];
        const std::string message = "thread " + std::to_string(t) + " round " + std::to_string(round) +
                                    std::string(static_cast<std::size_t>(round * 13 % 700), 'z');
        int length = dll.encode()(mode, round, MSG_TEXT, sender.data(), packet.data(), message.c_str());
        int modeOut = 0, mask = 0;
        unsigned char type = 0;
        const int got = dll.decode()(&modeOut, &mask, &type, receiver.data(), text.data(), packet.data(), &length);
        if (got != static_cast<int>(message.size()) || message != text.data() || mask != round || sender != receiver)
          ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0) << "thread " << t;
  EXPECT_TRUE(dll.cleanup()());
}

TEST(WindowsDll, VersionResourceCarriesTheLibraryVersion) {
  const std::string path = DllPath();
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
  ASSERT_GT(size, 0u) << "no version resource in " << path;
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedSize = 0;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &fixedSize));
  ASSERT_GE(fixedSize, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(MAKELONG(ZUNQ_VERSION_MINOR, ZUNQ_VERSION_MAJOR)));
  EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(MAKELONG(0, ZUNQ_VERSION_PATCH)));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

  char* name = nullptr;
  UINT nameSize = 0;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\StringFileInfo\\040904B0\\OriginalFilename",
                             reinterpret_cast<void**>(&name), &nameSize));
  EXPECT_STREQ(name, "ZUNQEncode64.dll");
}

// The critical section behind platform::Lock keeps out every other thread: unguarded,
// these increments, which give the processor away between reading and writing, would
// lose updates.
TEST(WindowsPlatform, LockExcludesOtherThreads) {
  platform::Lock lock;
  long counter = 0;
  constexpr int kThreads = 4;
  constexpr int kIncrements = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        platform::LockGuard guard(lock);
        const long seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, long{kThreads} * kIncrements);
}

}  // namespace
}  // namespace zunq

#endif  // _WIN32
