/*
 * ZUNQEncode64 - framed, compressed and enciphered packets for a client-server link.
 *
 * The library turns one application message into one packet (ZUNQ_Encode) and the
 * front of a received byte stream back into one message (ZUNQ_Decode). It never
 * touches a socket or a file and keeps no per-connection state: the host owns every
 * buffer and one 32-byte key block per connection, and hands them in on each call.
 *
 * A packet is a 16-byte frame header (message type, cipher kind, compression flag,
 * body lengths, a 32-bit mask, a CRC-16 of the header) followed by a body (a CRC-16 of
 * the data, then the data, optionally LZO1X-1 compressed, enciphered under one of three
 * DES-based cipher kinds). doc/wire-format.md describes every byte.
 *
 * Protection: the cipher is single DES without its initial and final permutations and
 * the checksums are CRC-16. The format gives no message authentication; treat it as
 * obfuscation plus error detection, not as a secure channel.
 *
 * Thread safety: ZUNQ_Encode calls are serialised among themselves, and so are
 * ZUNQ_Decode calls; an encode and a decode may run at the same time. One key block
 * must never be in two calls at once (not even one encode and one decode). ZUNQ_Init
 * and ZUNQ_Cleanup may be called from any thread. fork() is safe while other threads
 * are inside an encode or a decode. For calls that run in parallel, use the C++ API
 * (zunq/codec.hpp): one zunq::Codec per thread.
 */
#ifndef ZUNQENCODE64_H
#define ZUNQENCODE64_H

#ifndef __cplusplus
#include <stdbool.h>
#endif

#define ZUNQ_VERSION_MAJOR 1
#define ZUNQ_VERSION_MINOR 0
#define ZUNQ_VERSION_PATCH 0
#define ZUNQ_VERSION_NUMBER (ZUNQ_VERSION_MAJOR * 10000 + ZUNQ_VERSION_MINOR * 100 + ZUNQ_VERSION_PATCH)

#if defined(_WIN32)
#  if defined(ZUNQ_BUILDING_LIBRARY) || defined(ZUNQ_STATIC)
#    define ZUNQ_API /* the .def file decides what the DLL exports */
#  else
#    define ZUNQ_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define ZUNQ_API __attribute__((visibility("default")))
#else
#  define ZUNQ_API
#endif

/* The results of ZUNQ_Decode and ZUNQ_Encode say what happened to the caller's areas:
 * GCC and clang warn when one is dropped. An attribute of the declaration only: the
 * symbols and the calling convention stay as they are. */
#if defined(__GNUC__) || defined(__clang__)
#  define ZUNQ_CHECK_RESULT __attribute__((warn_unused_result))
#else
#  define ZUNQ_CHECK_RESULT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Message types (frame header byte 0) ---- */
#define MSG_CONNECT        0x01 /* payload: connect request record built from "CONNECT|..." */
#define MSG_EMPTY          0x02 /* no payload */
#define MSG_TEXT           0x03 /* payload: the text's bytes */
#define MSG_CONNECT_REPLY  0x81 /* payload: connect reply record built from "CONNRSP|..." */
#define MSG_EMPTY_REPLY    0x82
#define MSG_TEXT_REPLY     0x83

/* ---- ModeWord: 1000 + cipher kind + 256 * compression flag ----
 * Cipher kinds: 0 none, 1 rolling single key, 2 masked single key,
 * 3 three interleaved keys (4 is admitted by receivers and behaves as 0). */
#define ZUNQ_MODE_WORD(cipherKind, compressed) (1000 + (cipherKind) + 256 * ((compressed) ? 1 : 0))
#define ZUNQ_MODE_CIPHER_KIND(modeWord) (((modeWord) - 1000) & 0xFF)
#define ZUNQ_MODE_COMPRESSED(modeWord) ((((modeWord) - 1000) >> 8 & 0xFF) == 1)

/* ---- Area sizes the caller provides (no call is told the size of an area) ---- */
#define ZUNQ_KEY_BLOCK_SIZE      32    /* one connection's key block, kept in stored form */
#define ZUNQ_HEADER_SIZE         16
#define ZUNQ_PACKET_CAPACITY     8224  /* packet area for every message ZUNQ_Encode accepts */
#define ZUNQ_TEXT_CAPACITY       8191  /* decode text area: largest payload (8190) + zero byte */
#define ZUNQ_MAX_PAYLOAD         8190  /* largest text payload that a receiver accepts */
#define ZUNQ_MAX_ACCEPTED_FRAME  16400 /* largest frame whose header passes the check */
#define ZUNQ_MAX_CLAIMED_FRAME   65552 /* largest frame length a damaged header can claim */
#define ZUNQ_CONNECT_PREFIX      "CONNECT|" /* request text; decode text area asking for the printed record */
#define ZUNQ_CONNECT_RECORD_SIZE 428   /* payload of MSG_CONNECT (the reply's is 66) */

/* Exactly the packet bytes ZUNQ_Encode may write for a text of textLength bytes under
 * any ModeWord: 16 for an empty text, else 24 + (textLength + 3) rounded up to 8. Connect
 * messages need ZUNQ_PACKET_ROOM(ZUNQ_CONNECT_RECORD_SIZE). At most ZUNQ_PACKET_CAPACITY
 * for every text that ZUNQ_Encode accepts. */
#define ZUNQ_PACKET_ROOM(textLength) \
  ((textLength) == 0 ? ZUNQ_HEADER_SIZE : 24 + (((textLength) + 10) / 8) * 8)
#define ZUNQ_CONNECT_REPLY_PREFIX "CONNRSP|" /* reply text */

/* ---- Results of ZUNQ_Decode ---- */
#define ZUNQ_DECODE_NEED_HEADER  (-1) /* fewer than 16 bytes: nothing written */
#define ZUNQ_DECODE_INCOMPLETE   (-2) /* frame incomplete: only maskOut and typeOut written */
#define ZUNQ_DECODE_REFUSED      (-3) /* header refused (nothing consumed) or body refused (frame consumed) */
#define ZUNQ_DECODE_UNHANDLED    (-4) /* message type 4 or 0x84: frame consumed */

/* ---- Results of ZUNQ_Encode ---- */
#define ZUNQ_ENCODE_FAILED       (-1) /* missing area, message too long, cipher not initialised */
#define ZUNQ_ENCODE_BAD_TYPE     (-2) /* message type not one that is sent */

/*
 * ZUNQ_Init: makes cipher kinds 1 to 3 available. Calls are counted, as in libraries
 * that several components of one process share: cipher kinds 1 to 3 work from the first
 * ZUNQ_Init until the ZUNQ_Cleanup that matches the last one (Init; Init; Cleanup leaves
 * them available). Safe to call from several threads at once.
 * @return true, always.
 */
ZUNQ_API bool ZUNQ_Init(void);

/*
 * ZUNQ_Decode: looks at the received bytes at packet and, when a whole frame is there,
 * decodes it.
 *   *length  in: bytes available at packet; out: the frame length (bytes consumed),
 *            written once the header check has passed.
 *   keyBlock the connection's 32-byte key block in stored form, updated in place.
 *   text     out: at least ZUNQ_TEXT_CAPACITY bytes for every call, whatever the
 *            caller expects: the sender chooses the message type. It receives the
 *            payload and a zero byte (plain messages), or the printed connect record
 *            when the area begins with "CONNECT|". An empty message (MSG_EMPTY, or a
 *            text of length 0, both returning 0) writes nothing there, not even the
 *            zero byte: the area keeps what the last message left in it, so go by
 *            the return value, never by the text.
 *   modeOut  the sender's ModeWord, written only for a decoded connect record.
 *   maskOut, typeOut  the header's mask and message type, written once 16 bytes are there.
 * The body is deciphered in place: the same bytes cannot be decoded twice.
 * @return >0 payload length (plain) or printed text length (connect); 0 nothing to
 *   deliver; -1 fewer than 16 bytes; -2 frame incomplete; -3 header refused (nothing
 *   consumed) or body refused (frame consumed); -4 message type not handled (frame
 *   consumed). A null pointer among the areas that the call needs gives -3 with
 *   nothing written. No byte sequence makes the call write outside the areas above.
 */
ZUNQ_API ZUNQ_CHECK_RESULT int ZUNQ_Decode(int *modeOut, int *maskOut, unsigned char *typeOut,
                                           unsigned char *keyBlock, char *text, unsigned char *packet,
                                           int *length);

/*
 * ZUNQ_Encode: turns one message into one packet.
 *   mode     the ModeWord; mask: carried in the header, applied under cipher kinds 2, 3.
 *   type     MSG_CONNECT, MSG_EMPTY, MSG_TEXT or their replies.
 *   keyBlock the connection's 32-byte key block in stored form, updated in place.
 *   packet   receives the whole packet: ZUNQ_PACKET_ROOM(strlen(text)) bytes, and
 *            ZUNQ_PACKET_CAPACITY bytes for every message that is accepted.
 *   text     the payload (text types), the "CONNECT|"/"CONNRSP|" text (connect types);
 *            not read for the empty types.
 * Connect messages: both ends must use equal working keys for each connect message -
 * both the same non-zero block, or both the built-in default block (a text without
 * its prefix on the encoder, a block whose first byte is zero on the decoder).
 * @return the packet length; -2 for a message type that is not sent (nothing
 *   touched); -1 for a missing area, a message that no receiver accepts (2 + key
 *   prefix + payload above 8192: a text above 8190 bytes, or 8182 under cipher kind 1;
 *   nothing touched), the random source failing, or a cipher kind 1 to 3 outside
 *   ZUNQ_Init/ZUNQ_Cleanup.
 */
ZUNQ_API ZUNQ_CHECK_RESULT int ZUNQ_Encode(int mode, int mask, unsigned char type, unsigned char *keyBlock,
                                           unsigned char *packet, const char *text);

/*
 * ZUNQ_Cleanup: matches one ZUNQ_Init; after the last one, cipher kinds 1 to 3 are
 * refused again until the next ZUNQ_Init. A call without a matching ZUNQ_Init does
 * nothing.
 * @return true, always.
 */
ZUNQ_API bool ZUNQ_Cleanup(void);

#ifdef __cplusplus
}
#endif

#endif /* ZUNQENCODE64_H */
