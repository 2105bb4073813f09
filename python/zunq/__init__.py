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
from typing import BinaryIO, Iterator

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


def read_frames(fileobj: BinaryIO, *, chunk_size: int = 65536) -> Iterator[bytes]:
    """Yields the frames of a binary file or pipe, one ``bytes`` each (as
    FrameReader.next_frame() gives them), reading ``chunk_size`` bytes at a time: memory
    stays within one chunk and one FrameReader whatever the file holds.

    Raises ZunqError(HEADER_REFUSED) at a header that the receiver's check refuses (the
    stream cannot be framed past it), and ZunqError(INCOMPLETE) when the file ends
    inside a frame. The file must block until it has data (read() must not give None).
    """
    if chunk_size < 1:
        raise ValueError("chunk_size must be at least 1")
    reader = FrameReader()
    pending = memoryview(b"")
    while True:
        yield from reader
        if pending:
            pending = pending[reader.feed(pending):]
            continue
        chunk = fileobj.read(chunk_size)
        if chunk is None:
            raise BlockingIOError("read_frames needs a blocking file: read() gave no data and no end")
        if not chunk:
            if reader.buffered:
                raise ZunqError(Status.INCOMPLETE, None,
                                "the file ends inside a frame (%d bytes of it read)" % reader.buffered)
            return
        pending = memoryview(chunk)

__all__ = [
    "BodyFault", "HeaderFault", "State", "Status", "ZunqError",
    "FRAME_READER_CAPACITY", "HEADER_BYTES", "KEY_BLOCK_BYTES", "MAX_ACCEPTED_FRAME", "MAX_CLAIMED_FRAME",
    "MAX_PACKET", "MODE_WORDS", "MSG_CONNECT", "MSG_CONNECT_REPLY", "MSG_EMPTY", "MSG_EMPTY_REPLY", "MSG_TEXT",
    "MSG_TEXT_REPLY", "TEXT_CAPACITY",
    "Codec", "ConnectReply", "ConnectRequest", "Connection", "Decoded", "FrameReader", "Message",
    "check_header", "cipher_kind_of", "compressed_of", "crc16", "default_key_block", "frame_length",
    "is_standard_mode_word", "max_text_size", "mode_word", "packet_room", "read_frames", "to_stored_form",
    "to_working_form",
]
