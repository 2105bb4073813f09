from typing import Optional, Tuple, Union

from ._types import BodyFault, HeaderFault, State, Status

_BytesLike = Union[bytes, bytearray, memoryview]
_Text = Union[str, bytes, bytearray, memoryview]
_RecordText = Union[str, bytes]

__version__: str

MSG_CONNECT: int
MSG_EMPTY: int
MSG_TEXT: int
MSG_CONNECT_REPLY: int
MSG_EMPTY_REPLY: int
MSG_TEXT_REPLY: int
HEADER_BYTES: int
KEY_BLOCK_BYTES: int
MAX_PACKET: int
TEXT_CAPACITY: int
MAX_ACCEPTED_FRAME: int
MAX_CLAIMED_FRAME: int
FRAME_READER_CAPACITY: int

def mode_word(cipher_kind: int, compressed: bool = False) -> int: ...
def cipher_kind_of(mode_word: int) -> int: ...
def compressed_of(mode_word: int) -> bool: ...
def is_standard_mode_word(mode_word: int) -> bool: ...
def max_text_size(mode_word: int) -> int: ...
def packet_room(mode_word: int, msg_type: int, text_size: int) -> int: ...
def crc16(data: _BytesLike) -> int: ...
def check_header(data: _BytesLike) -> Optional[HeaderFault]: ...
def frame_length(data: _BytesLike) -> int: ...
def default_key_block() -> bytes: ...
def to_working_form(key: _BytesLike) -> bytes: ...
def to_stored_form(key: _BytesLike) -> bytes: ...

# Attributes of Decoded, Message, FrameReader and Connection, and the records' mode, are
# read-only. Decoded and Message are struct sequences: tuples whose items are also named.
class Decoded(Tuple[Status, int, bytes, int, int, int, Optional[BodyFault], Optional[HeaderFault]]):
    status: Status
    consumed: int
    text: bytes
    mode: int
    mask: int
    type: int
    body_fault: Optional[BodyFault]
    header_fault: Optional[HeaderFault]

class Codec:
    def __init__(self) -> None: ...
    def encode(self, mode_word: int, mask: int, msg_type: int, key: bytearray, text: _Text = b"") -> bytes: ...
    def decode(self, key: bytearray, data: _BytesLike, strict: bool = False) -> Decoded: ...

class FrameReader:
    def __init__(self) -> None: ...
    def feed(self, data: _BytesLike) -> int: ...
    def next_frame(self) -> Optional[bytes]: ...
    def __iter__(self) -> "FrameReader": ...
    def __next__(self) -> bytes: ...
    def resync(self) -> int: ...
    def peek(self) -> bytes: ...
    buffered: int
    broken: bool

class ConnectRequest:
    text1: str
    text2: str
    module_name: str
    number4: int
    number5: int
    text6: str
    text7: str
    text8: str
    def __init__(self, text1: _RecordText = "", text2: _RecordText = "", module_name: _RecordText = "",
                 number4: int = 0, number5: int = 0, text6: _RecordText = "", text7: _RecordText = "",
                 text8: _RecordText = "") -> None: ...
    mode: int
    def printed(self) -> str: ...

class ConnectReply:
    number1: int
    letter2: str
    text3: str
    text4: str
    text5: str
    text6: str
    key_block: bytes
    def __init__(self, number1: int = 0, letter2: _RecordText = " ", text3: _RecordText = "",
                 text4: _RecordText = "", text5: _RecordText = "", text6: _RecordText = "",
                 key_block: _BytesLike = bytes(32)) -> None: ...
    mode: int
    def printed(self) -> str: ...

class Message(Tuple[int, bytes, int, int, Optional[ConnectRequest], Optional[ConnectReply]]):
    type: int
    text: bytes
    mode: int
    mask: int
    request: Optional[ConnectRequest]
    reply: Optional[ConnectReply]

class Connection:
    @staticmethod
    def client(mode_word: int, shared_key: Optional[_BytesLike] = None) -> Connection: ...
    @staticmethod
    def server(mode_word: int, shared_key: Optional[_BytesLike] = None) -> Connection: ...
    def send_request(self, codec: Codec, request: ConnectRequest, mask: int = 0) -> bytes: ...
    def send_reply(self, codec: Codec, reply: ConnectReply, mask: int = 0) -> bytes: ...
    def send(self, codec: Codec, text: _Text, mask: int = 0) -> bytes: ...
    def receive(self, codec: Codec, reader: FrameReader) -> Optional[Message]: ...
    state: State
    mode_word: int
    role: str
    key_block: bytes
