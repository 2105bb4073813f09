/* One text message from one end to the other through the C interface. */
#include <stdio.h>

#include <ZUNQEncode64.h>

int main(void) {
  /* Each end keeps one key block per connection; here both start from the same one. */
  unsigned char clientKey[ZUNQ_KEY_BLOCK_SIZE] = {0x5A};
  unsigned char serverKey[ZUNQ_KEY_BLOCK_SIZE] = {0x5A};
  unsigned char packet[ZUNQ_PACKET_CAPACITY];
  char text[ZUNQ_TEXT_CAPACITY];

  ZUNQ_Init(); /* cipher kinds 1-3 work from here to the matching ZUNQ_Cleanup */
  int size = ZUNQ_Encode(ZUNQ_MODE_WORD(2, 1), 0, MSG_TEXT, clientKey, packet, "hello");
  if (size < 0) return 1;

  int mode = 0, mask = 0, length = size; /* length: the bytes received so far */
  unsigned char type = 0;
  int result = ZUNQ_Decode(&mode, &mask, &type, serverKey, text, packet, &length);
  ZUNQ_Cleanup();
  if (result < 0) return 1; /* -1/-2: read more; -3/-4: see doc/c-api.md */
  printf("type %d, %d bytes: %s\n", type, result, text);
  return 0;
}
