// zunq demo: encodes and decodes a few plain messages through the four exports and
// prints each packet in hex.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ZUNQEncode64.h"

int main() {
  ZUNQ_Init();
  unsigned char client[ZUNQ_KEY_BLOCK_SIZE] = {0};
  unsigned char server[ZUNQ_KEY_BLOCK_SIZE] = {0};
  const char* messages[] = {"abc", "hello, server", ""};
  int failures = 0;
  for (const char* message : messages) {
    std::vector<unsigned char> packet(ZUNQ_PACKET_CAPACITY);
    const int n = ZUNQ_Encode(1000, 0, MSG_TEXT, client, packet.data(), message);
    std::printf("encode \"%s\": %d bytes:", message, n);
    for (int i = 0; i < n; ++i) std::printf(" %02X", packet[i]);
    std::vector<char> text(ZUNQ_TEXT_CAPACITY);
    int mode = 0, mask = 0, length = n;
    unsigned char type = 0;
    const int r = ZUNQ_Decode(&mode, &mask, &type, server, text.data(), packet.data(), &length);
    const bool ok = r == static_cast<int>(std::strlen(message)) && std::strcmp(text.data(), message) == 0;
    std::printf("\ndecode: %d, \"%s\" %s\n", r, r > 0 ? text.data() : "", ok ? "ok" : "MISMATCH");
    failures += ok ? 0 : 1;
  }
  ZUNQ_Cleanup();
  return failures == 0 ? 0 : 1;
}
