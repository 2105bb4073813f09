"""ZUNQEncode64's codec, stream framing and connections for Python.

The packets are those of the C++ API and of the four C exports, byte for byte::

    import zunq
    codec = zunq.Codec()                       # one per thread
    key = bytearray(32)                        # a link's key block, stored form
    packet = codec.encode(zunq.mode_word(2, compressed=True), 0, zunq.MSG_TEXT, key, "hello")

Connection runs the connect exchange and the text messages of one link over a
FrameReader; zunq.aio does the same on asyncio streams.

The format gives no message authentication: treat it as obfuscation plus error
detection, not as a secure channel.
"""
from ._types import BodyFault, HeaderFault, State, Status, ZunqError
from ._zunq import (
    FRAME_READER_CAPACITY,
    HEADER_BYTES,
    KEY_BLOCK_BYTES,
    MAX_ACCEPTED_FRAME,
    MAX_CLAIMED_FRAME,
    MAX_PACKET,
    MSG_CONNECT,
    MSG_CONNECT_REPLY,
    MSG_EMPTY,
    MSG_EMPTY_REPLY,
    MSG_TEXT,
    MSG_TEXT_REPLY,
    TEXT_CAPACITY,
    Codec,
    ConnectReply,
    ConnectRequest,
    Connection,
    Decoded,
    FrameReader,
    Message,
    __version__,
    check_header,
    cipher_kind_of,
    compressed_of,
    crc16,
    default_key_block,
    frame_length,
    is_standard_mode_word,
    max_text_size,
    mode_word,
    packet_room,
    to_stored_form,
    to_working_form,
)

# The eight ModeWords a sender uses.
MODE_WORDS = (1000, 1001, 1002, 1003, 1256, 1257, 1258, 1259)

__all__ = [
    "BodyFault", "HeaderFault", "State", "Status", "ZunqError",
    "FRAME_READER_CAPACITY", "HEADER_BYTES", "KEY_BLOCK_BYTES", "MAX_ACCEPTED_FRAME", "MAX_CLAIMED_FRAME",
    "MAX_PACKET", "MODE_WORDS", "MSG_CONNECT", "MSG_CONNECT_REPLY", "MSG_EMPTY", "MSG_EMPTY_REPLY", "MSG_TEXT",
    "MSG_TEXT_REPLY", "TEXT_CAPACITY",
    "Codec", "ConnectReply", "ConnectRequest", "Connection", "Decoded", "FrameReader", "Message",
    "check_header", "cipher_kind_of", "compressed_of", "crc16", "default_key_block", "frame_length",
    "is_standard_mode_word", "max_text_size", "mode_word", "packet_room", "to_stored_form", "to_working_form",
]
