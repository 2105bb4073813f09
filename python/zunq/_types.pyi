"""Types of zunq._types for type checkers: the runtime makes these enums from the C++
enumerators (test_package.py holds this list to them)."""
import enum
from typing import Optional, Union


class _NamedInt(enum.IntEnum):
    text: str


class _NamedStr(str, enum.Enum):
    text: str


class Status(_NamedInt):
    OK = 0
    NEED_HEADER = 1
    INCOMPLETE = 2
    HEADER_REFUSED = 3
    BODY_REFUSED = 4
    UNHANDLED = 5
    BAD_TYPE = 6
    TOO_LONG = 7
    AREA_TOO_SMALL = 8
    NO_RANDOM = 9
    OUT_OF_STEP = 10
    WRONG_STATE = 11
    MOVED_FROM = 12
    OVERLAPPING = 13
    BAD_MODE_WORD = 14


class State(_NamedInt):
    OPENING = 0
    OPEN = 1
    PARTED = 2


class BodyFault(_NamedStr):
    LENGTHS = 'lengths'
    LENGTH_PREFIX = 'length_prefix'
    CHECKSUM = 'checksum'
    DECOMPRESSION = 'decompression'
    PAYLOAD_TOO_LONG = 'payload_too_long'
    NO_CIPHER = 'no_cipher'


class HeaderFault(_NamedStr):
    CHECKSUM = 'checksum'
    TYPE = 'type'
    FLAGS = 'flags'
    RESERVED = 'reserved'
    COMPRESSION = 'compression'
    UNCOMPRESSED_LENGTH = 'uncompressed_length'
    STORED_LENGTH = 'stored_length'
    LENGTHS_DISAGREE = 'lengths_disagree'
    CIPHER_KIND = 'cipher_kind'


Fault = Union[BodyFault, HeaderFault]


class ZunqError(Exception):
    status: Status
    fault: Optional[Fault]

    def __init__(self, status: Union[Status, int], fault: Optional[Fault] = None,
                 message: Optional[str] = None) -> None: ...
