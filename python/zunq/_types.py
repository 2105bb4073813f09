"""The package's enums and its exception; the extension module reports through them.

The enums' members are those of the C++ API (zunq/wire.hpp, zunq/codec.hpp), taken
from the extension: ``Status.NEED_HEADER`` is ``zunq::Status::NeedHeader``, with its
value. The values are fixed for good, as the C++ API fixes them.
"""
from __future__ import annotations

import enum
import re
from typing import Optional, Union

from . import _zunq

_MEMBERS = _zunq._enum_members()


def _python_name(identifier: str) -> str:
    """NeedHeader -> NEED_HEADER."""
    return re.sub(r"(?<!^)(?=[A-Z])", "_", identifier).upper()


class _NamedInt(enum.IntEnum):
    """An int enum whose str() and format() give its name; numeric formats
    (``format(status, "d")``) still give the number."""

    def __str__(self) -> str:
        return self.name

    def __format__(self, format_spec: str) -> str:
        if format_spec and format_spec[-1] in "bcdoxXneEfFgG%":
            return format(int(self), format_spec)
        return format(self.name, format_spec)


class _NamedStr(str, enum.Enum):
    """A str enum whose value is its name in lower case, and which prints as that."""

    def __str__(self) -> str:
        return self.value

    def __format__(self, format_spec: str) -> str:
        return format(self.value, format_spec)


def _make(name: str, base: type, doc: str, value_of) -> type:
    members = _MEMBERS[name]
    made = base(name, [(_python_name(m[0]), value_of(m)) for m in members], module=__name__, qualname=name)
    made.__doc__ = doc
    for (_identifier, number, text), member in zip(members, made):
        member._cxx_value = number  # what the extension reports it by
        member.text = text  # the C++ API's ToString
    return made


Status = _make("Status", _NamedInt,
               "Outcome of a codec, reader or connection call: zunq::Status, by name and value. "
               "``text`` is the C++ API's description.",
               lambda m: m[1])
State = _make("State", _NamedInt, "Where a Connection stands.", lambda m: m[1])
BodyFault = _make("BodyFault", _NamedStr,
                  "Why a body was refused: zunq::BodyFault. The value is the member's name in lower case.",
                  lambda m: _python_name(m[0]).lower())
HeaderFault = _make("HeaderFault", _NamedStr,
                    "The first receiver's header rule that a header breaks: zunq::HeaderFault. The value is the "
                    "member's name in lower case.",
                    lambda m: _python_name(m[0]).lower())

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
            message = self.status.text
            if fault is not None:
                message += " (%s)" % fault.value
        super().__init__(message)

    def __reduce__(self):  # pickles and copies keep status and fault
        return (type(self), (self.status, self.fault, str(self)))


_zunq._use_types(Status, State, BodyFault, HeaderFault, ZunqError)
