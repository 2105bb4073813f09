/*
 * A host of ZUNQEncode64.dll as an MSVC-built program sees it: compiled for the MSVC
 * target, linked by lld-link against ZUNQEncode64.lib alone, with no C runtime at all
 * (/nodefaultlib and an entry point of its own), so that nothing but the import library
 * connects it to the DLL. It sends a text each way through the DLL under every ModeWord
 * that carries one, each end with a key block of its own, and prints one line per
 * ModeWord; it exits with 0 only when every text arrived whole.
 */
#include <ZUNQEncode64.h>

/* The few KERNEL32 calls it makes (kernel32.def). */
typedef void *Handle;
__declspec(dllimport) Handle __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(Handle file, const void *data, unsigned long size,
                                              unsigned long *written, void *overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);
#define STD_OUTPUT_HANDLE ((unsigned long)-11)

/* The areas are static: a frame above 4 KiB would call the runtime's stack probe. */
static unsigned char clientKey[ZUNQ_KEY_BLOCK_SIZE];
static unsigned char serverKey[ZUNQ_KEY_BLOCK_SIZE];
static unsigned char packet[ZUNQ_PACKET_CAPACITY];
static char text[ZUNQ_TEXT_CAPACITY];
static char line[128];

static int Length(const char *s) {
  int n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

static int Same(const char *a, const char *b, int size) {
  for (int i = 0; i < size; ++i)
    if (a[i] != b[i]) return 0;
  return 1;
}

static int Append(int at, const char *s) {
  for (int i = 0; s[i] != '\0' && at < (int)sizeof line - 1; ++i) line[at++] = s[i];
  return at;
}

static int AppendNumber(int at, int n) {
  char digits[12];
  int count = 0;
  if (n < 0) {
    at = Append(at, "-");
    n = -n;
  }
  do {
    digits[count++] = (char)('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (count > 0 && at < (int)sizeof line - 1) line[at++] = digits[--count];
  return at;
}

static void Print(int size) {
  unsigned long written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, (unsigned long)size, &written, 0);
}

/* One message from the sender's key block to the receiver's; the decoded length, or a
 * negative result of either call. */
static int Pass(int mode, unsigned char type, unsigned char *senderKey, unsigned char *receiverKey,
                const char *message) {
  const int size = ZUNQ_Encode(mode, 0x1234567, type, senderKey, packet, message);
  if (size < 0) return size;
  int modeOut = 0, maskOut = 0, length = size;
  unsigned char typeOut = 0;
  const int got = ZUNQ_Decode(&modeOut, &maskOut, &typeOut, receiverKey, text, packet, &length);
  if (got < 0) return got - 10;
  if (length != size || typeOut != type || maskOut != 0x1234567) return -20;
  return got;
}

static int CheckMode(int mode) {
  static const char request[] = "hello from an MSVC host";
  static const char answer[] = "and back again, through the same DLL";
  int at = Append(0, "mode ");
  at = AppendNumber(at, mode);
  int there = Pass(mode, MSG_TEXT, clientKey, serverKey, request);
  int ok = there == Length(request) && Same(text, request, there);
  int back = ok ? Pass(mode, MSG_TEXT_REPLY, serverKey, clientKey, answer) : 0;
  ok = ok && back == Length(answer) && Same(text, answer, back);
  at = Append(at, ok ? ": both ways\n" : ": FAILED ");
  if (!ok) {
    at = AppendNumber(at, there);
    at = Append(at, " ");
    at = AppendNumber(at, back);
    at = Append(at, "\n");
  }
  Print(at);
  return ok;
}

void Start(void) {
  static const int modes[] = {1000, 1001, 1002, 1003, 1256, 1257, 1258, 1259};
  int failures = 0;
  clientKey[0] = serverKey[0] = 0x5A; /* both ends start from the same block */
  ZUNQ_Init();
  for (int i = 0; i < (int)(sizeof modes / sizeof modes[0]); ++i) failures += !CheckMode(modes[i]);
  ZUNQ_Cleanup();
  ExitProcess(failures == 0 ? 0 : 1);
}
