"""The package's enums and its exception; the extension module reports through them."""
from __future__ import annotations

import enum
from typing import Optional, Union


class Status(enum.IntEnum):
    """Outcome of a codec, reader or connection call, as zunq::Status orders it."""

    OK = 0
    NEED_HEADER = 1  # decode: fewer than 16 bytes
    INCOMPLETE = 2  # decode: the header is there, the frame is not yet whole
    HEADER_REFUSED = 3  # the header fails the receiver's check; nothing consumed
    BODY_REFUSED = 4  # the frame was consumed but its body refused
    UNHANDLED = 5  # message type 4 or 0x84; frame consumed
    BAD_TYPE = 6  # encode: a message type that is not sent
    TOO_LONG = 7  # encode: a message that no receiver accepts
    AREA_TOO_SMALL = 8
    NO_RANDOM = 9  # encode: the system's random source failed
    OUT_OF_STEP = 10  # connection: the two ends' key blocks have parted
    WRONG_STATE = 11  # connection: not a step of the exchange at this point
    MOVED_FROM = 12  # C++ objects that were moved from; a Python object never is
    OVERLAPPING = 13  # two areas of a call share bytes; the package's never do


class State(enum.IntEnum):
    """Where a Connection stands."""

    OPENING = 0
    OPEN = 1
    PARTED = 2


class _Named(str, enum.Enum):
    """A str enum that prints as its value, the fault's name."""

    def __str__(self) -> str:
        return self.value


class BodyFault(_Named):
    """Why a body was refused. The value is the fault's name."""

    LENGTHS = "lengths"
    LENGTH_PREFIX = "length_prefix"
    CHECKSUM = "checksum"
    DECOMPRESSION = "decompression"
    PAYLOAD_TOO_LONG = "payload_too_long"
    NO_CIPHER = "no_cipher"


class HeaderFault(_Named):
    """The first receiver's header rule that a header breaks. The value is its name."""

    CHECKSUM = "checksum"
    TYPE = "type"
    FLAGS = "flags"
    RESERVED = "reserved"
    COMPRESSION = "compression"
    UNCOMPRESSED_LENGTH = "uncompressed_length"
    STORED_LENGTH = "stored_length"
    LENGTHS_DISAGREE = "lengths_disagree"
    CIPHER_KIND = "cipher_kind"


Fault = Union[BodyFault, HeaderFault]


class ZunqError(Exception):
    """A call that could not do what it was asked.

    ``status`` is the Status; ``fault`` the BodyFault or HeaderFault behind a refusal
    (a ``str`` enum whose value is the fault's name), or None.
    """

    status: Status
    fault: Optional[Fault]

    def __init__(self, status: Union[Status, int], fault: Optional[Fault] = None,
                 message: Optional[str] = None) -> None:
        self.status = Status(status)
        self.fault = fault
        if message is None:
            message = self.status.name.lower().replace("_", " ")
            if fault is not None:
                message += " (%s)" % fault.value
        super().__init__(message)

    def __reduce__(self):  # pickles and copies keep status and fault
        return (type(self), (self.status, self.fault, str(self)))
