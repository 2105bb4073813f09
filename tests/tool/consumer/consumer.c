/* A host built against an installed ZUNQEncode64: one text message through
 * ZUNQ_Encode and ZUNQ_Decode, checked byte for byte against the known packet of "abc"
 * under ModeWord 1000 with mask 0. */
#include <stdio.h>
#include <string.h>

#include <ZUNQEncode64.h>

static const unsigned char kAbcPacket[21] = {0x03, 0x09, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x05, 0x00, 0x00,
                                             0x00, 0x00, 0x00, 0x10, 0x6C, 0x9D, 0xD6, 0x61, 0x62, 0x63};

int main(void) {
  unsigned char sender[ZUNQ_KEY_BLOCK_SIZE] = {0};
  unsigned char receiver[ZUNQ_KEY_BLOCK_SIZE] = {0};
  static unsigned char packet[ZUNQ_PACKET_CAPACITY];
  static char text[ZUNQ_TEXT_CAPACITY];
  int mode = 0, mask = -1, length = 0, size = 0, result = 0;
  unsigned char type = 0;

  if (!ZUNQ_Init()) return 1;
  size = ZUNQ_Encode(ZUNQ_MODE_WORD(0, 0), 0, MSG_TEXT, sender, packet, "abc");
  if (size != (int)sizeof kAbcPacket || memcmp(packet, kAbcPacket, sizeof kAbcPacket) != 0) {
    fprintf(stderr, "consumer: ZUNQ_Encode gave %d bytes, not the known packet\n", size);
    return 1;
  }
  length = size;
  result = ZUNQ_Decode(&mode, &mask, &type, receiver, text, packet, &length);
  if (result != 3 || length != size || mask != 0 || type != MSG_TEXT || strcmp(text, "abc") != 0) {
    fprintf(stderr, "consumer: ZUNQ_Decode gave %d, length %d, text \"%s\"\n", result, length, text);
    return 1;
  }
  ZUNQ_Cleanup();
  printf("consumer ok: library %d.%d.%d\n", ZUNQ_VERSION_MAJOR, ZUNQ_VERSION_MINOR, ZUNQ_VERSION_PATCH);
  return 0;
}
