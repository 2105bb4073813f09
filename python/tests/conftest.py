"""Shared fixtures: the shared library's four exports (ctypes) as the reference codec,
the zunq tool, and key blocks.

ctest sets ZUNQ_LIBRARY (libZUNQEncode64.so) and ZUNQ_TOOL (the zunq tool) of the same
build; without them the tests that need them are skipped.
"""
import ctypes
import os

import pytest
from hypothesis import settings

# No example database: the tests write nothing outside their scratch folders.
settings.register_profile("zunq", database=None)
settings.load_profile("zunq")

MODE_WORDS = (1000, 1001, 1002, 1003, 1256, 1257, 1258, 1259)
TEXT_CAPACITY = 8191
PACKET_CAPACITY = 8224


def pattern_key(seed):
    """A key block of distinct bytes whose first byte is not zero (a zero first byte
    means "no key yet" to a decoder)."""
    key = bytearray((seed + 37 * i + 1) & 0xFF for i in range(32))
    if key[0] == 0:
        key[0] = 0x80
    return key


class Exports:
    """ZUNQ_Encode and ZUNQ_Decode through ctypes, with bytes in and out."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.lib.ZUNQ_Init.restype = ctypes.c_bool
        self.lib.ZUNQ_Cleanup.restype = ctypes.c_bool
        self.lib.ZUNQ_Encode.restype = ctypes.c_int
        self.lib.ZUNQ_Encode.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_ubyte, ctypes.c_char_p,
                                         ctypes.c_char_p, ctypes.c_char_p]
        self.lib.ZUNQ_Decode.restype = ctypes.c_int
        self.lib.ZUNQ_Decode.argtypes = [ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                         ctypes.POINTER(ctypes.c_ubyte), ctypes.c_char_p, ctypes.c_char_p,
                                         ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]

    def encode(self, mode, mask, msg_type, key, text=b""):
        """(result, packet); key (bytearray) is updated in place."""
        key_area = ctypes.create_string_buffer(bytes(key), 32)
        packet = ctypes.create_string_buffer(PACKET_CAPACITY)
        signed_mask = mask - (1 << 32) if mask >= 1 << 31 else mask
        n = self.lib.ZUNQ_Encode(mode, signed_mask, msg_type, key_area, packet, bytes(text))
        key[:] = key_area.raw
        return n, packet.raw[:max(n, 0)]

    def decode(self, key, data, printed=False):
        """(result, text, consumed, mode, mask, type); key (bytearray) updated in place."""
        key_area = ctypes.create_string_buffer(bytes(key), 32)
        text = ctypes.create_string_buffer(b"CONNECT|" if printed else b"", TEXT_CAPACITY)
        packet = ctypes.create_string_buffer(bytes(data), max(len(data), 1))
        mode, mask, length = ctypes.c_int(0), ctypes.c_int(0), ctypes.c_int(len(data))
        msg_type = ctypes.c_ubyte(0)
        n = self.lib.ZUNQ_Decode(ctypes.byref(mode), ctypes.byref(mask), ctypes.byref(msg_type), key_area, text,
                                 packet, ctypes.byref(length))
        key[:] = key_area.raw
        return n, text.raw[:max(n, 0)], length.value, mode.value, mask.value & 0xFFFFFFFF, msg_type.value


@pytest.fixture(scope="session")
def exports():
    path = os.environ.get("ZUNQ_LIBRARY")
    if not path:
        pytest.skip("ZUNQ_LIBRARY (the path of libZUNQEncode64.so) is not set")
    reference = Exports(path)
    reference.lib.ZUNQ_Init()
    yield reference
    reference.lib.ZUNQ_Cleanup()


@pytest.fixture(scope="session")
def zunq_tool():
    path = os.environ.get("ZUNQ_TOOL")
    if not path:
        pytest.skip("ZUNQ_TOOL (the path of the zunq tool) is not set")
    return path
