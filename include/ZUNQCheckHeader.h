/*
 * ZUNQ_CheckHeader - the receiver's header check as a header-only inline function.
 *
 * It lets a host refuse a header as soon as its 16 bytes are there, before a frame that
 * a damaged or hostile header claims (up to 65552 bytes) is waited for: a header that
 * passes never claims more than ZUNQ_MAX_ACCEPTED_FRAME (16400) bytes. It is the same
 * check that ZUNQ_Decode makes, and it is not exported by the library: nothing to link.
 */
#ifndef ZUNQCHECKHEADER_H
#define ZUNQCHECKHEADER_H

#ifdef __cplusplus
extern "C" {
#endif

/* CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection, no final XOR). */
static inline unsigned ZUNQ_HeaderCrc16(const unsigned char *data, int size) {
  unsigned crc = 0;
  for (int i = 0; i < size; ++i) {
    crc ^= (unsigned)data[i] << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000u) ? ((crc << 1) ^ 0x1021u) & 0xFFFFu : (crc << 1) & 0xFFFFu;
  }
  return crc;
}

/*
 * Non-zero when the 16 bytes at header pass every rule of the receiver's check: the
 * CRC-16 of bytes 0..13 in bytes 14..15 (most significant first), message type 1..4 or
 * 0x81..0x84, flags without bits 0xF6, reserved flag 0 or 1, compression flag 0 or 1,
 * uncompressed length at most 8192, stored length at most 16384 and zero exactly when
 * the uncompressed length is, cipher kind 0..4.
 */
static inline int ZUNQ_CheckHeader(const unsigned char *header) {
  const unsigned type = header[0] & 0x7Fu;
  const unsigned uncompressed = header[6] | (unsigned)header[7] << 8;
  const unsigned stored = header[8] | (unsigned)header[9] << 8;
  if (ZUNQ_HeaderCrc16(header, 14) != ((unsigned)header[14] << 8 | header[15])) return 0;
  if (type < 1 || type > 4) return 0;
  if ((header[1] & 0xF6u) != 0 || header[2] > 1 || header[5] > 1) return 0;
  if (uncompressed > 8192 || stored > 16384) return 0;
  if ((uncompressed == 0) != (stored == 0)) return 0;
  return header[4] <= 4;
}

#ifdef __cplusplus
}
#endif

#endif /* ZUNQCHECKHEADER_H */
