"""What Codec.decode and FrameReader report for partial, refused and wrong-key input,
and how the calls treat their arguments."""
import binascii
import re
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import zunq
from conftest import MODE_WORDS, pattern_key


def header(msg_type=3, flags=0x09, reserved=0, kind=0, compression=0, uncompressed=0, stored=0, mask=0):
    """A frame header with its CRC-16/XMODEM."""
    head = bytes([msg_type, flags, reserved, 1, kind, compression]) + uncompressed.to_bytes(2, "little") + \
        stored.to_bytes(2, "little") + mask.to_bytes(4, "little")
    return head + binascii.crc_hqx(head, 0).to_bytes(2, "big")


def packet_of(mode=1002, text=b"a message of some length", key_seed=3):
    return zunq.Codec().encode(mode, 0x55AA, zunq.MSG_TEXT, pattern_key(key_seed), text)


@pytest.fixture
def codec():
    return zunq.Codec()


@pytest.mark.parametrize("mode", MODE_WORDS)
def test_partial_input_waits(codec, mode):
    packet = packet_of(mode, b"x" * 300)
    for cut in (0, 1, 15):
        assert codec.decode(pattern_key(3), packet[:cut]).status == zunq.Status.NEED_HEADER
    for cut in (16, len(packet) // 2, len(packet) - 1):
        key = pattern_key(3)
        decoded = codec.decode(key, packet[:cut])
        assert (decoded.status, decoded.consumed, decoded.type, decoded.mask) == (zunq.Status.INCOMPLETE, 0, 3, 0x55AA)
        assert key == pattern_key(3)  # nothing deciphered, nothing rolled
    decoded = codec.decode(pattern_key(3), packet + packet[:5])
    assert (decoded.status, decoded.consumed) == (zunq.Status.OK, len(packet))


# Each receiver's header rule, broken on its own (the checksum made right again).
HEADER_CASES = [
    (dict(msg_type=5), zunq.HeaderFault.TYPE),
    (dict(msg_type=0x80), zunq.HeaderFault.TYPE),
    (dict(flags=0x19), zunq.HeaderFault.FLAGS),
    (dict(reserved=2), zunq.HeaderFault.RESERVED),
    (dict(compression=2), zunq.HeaderFault.COMPRESSION),
    (dict(uncompressed=8193, stored=8), zunq.HeaderFault.UNCOMPRESSED_LENGTH),
    (dict(uncompressed=8, stored=16385), zunq.HeaderFault.STORED_LENGTH),
    (dict(uncompressed=0, stored=8), zunq.HeaderFault.LENGTHS_DISAGREE),
    (dict(kind=5), zunq.HeaderFault.CIPHER_KIND),
]


@pytest.mark.parametrize("fields,fault", HEADER_CASES)
def test_refused_header_names_its_rule(codec, fields, fault):
    head = header(**fields)
    length = zunq.frame_length(head)
    data = head + bytes(max(0, length - 16))
    decoded = codec.decode(bytearray(32), data)
    assert (decoded.status, decoded.header_fault, decoded.consumed) == (zunq.Status.HEADER_REFUSED, fault, 0)
    assert zunq.check_header(data) == fault
    reader = zunq.FrameReader()
    reader.feed(data)
    for _ in range(2):  # refused for good
        with pytest.raises(zunq.ZunqError) as refused:
            reader.next_frame()
        assert (refused.value.status, refused.value.fault) == (zunq.Status.HEADER_REFUSED, fault)
    assert reader.broken


def test_header_checksum(codec):
    packet = bytearray(packet_of())
    packet[14] ^= 1
    decoded = codec.decode(pattern_key(3), packet)
    assert (decoded.status, decoded.header_fault) == (zunq.Status.HEADER_REFUSED, zunq.HeaderFault.CHECKSUM)
    assert decoded.header_fault == "checksum"  # a str enum: the value is the fault's name


@pytest.mark.parametrize("mode", [m for m in MODE_WORDS if zunq.cipher_kind_of(m) != 0])
def test_wrong_key_is_a_refused_body(codec, mode):
    packet = packet_of(mode, b"secret words " * 20)
    key = pattern_key(99)
    decoded = codec.decode(key, packet)
    assert (decoded.status, decoded.body_fault, decoded.consumed) == (zunq.Status.BODY_REFUSED,
                                                                      zunq.BodyFault.CHECKSUM, len(packet))
    assert decoded.text == b""


def test_damaged_body_is_refused(codec):
    packet = bytearray(packet_of(1000, b"plain text"))
    packet[20] ^= 0x40
    decoded = codec.decode(bytearray(32), packet)
    assert (decoded.status, decoded.body_fault) == (zunq.Status.BODY_REFUSED, zunq.BodyFault.CHECKSUM)


def test_unhandled_types_are_consumed(codec):
    for msg_type in (4, 0x84):
        data = header(msg_type=msg_type)
        decoded = codec.decode(bytearray(32), data + b"rest")
        assert (decoded.status, decoded.consumed, decoded.type) == (zunq.Status.UNHANDLED, 16, msg_type)


def test_decode_leaves_the_callers_bytes_alone(codec):
    packet = packet_of(1003, b"enciphered in place by the C++ API" * 30)
    for data in (bytes(packet), bytearray(packet), memoryview(bytearray(packet))):
        before = bytes(data)
        assert codec.decode(pattern_key(3), data).status == zunq.Status.OK
        assert bytes(data) == before


def test_encode_errors(codec):
    key = pattern_key(1)
    for msg_type in (0, 4, 5, 0x84, 0xFF):
        with pytest.raises(zunq.ZunqError) as error:
            codec.encode(1000, 0, msg_type, key, b"x")
        assert (error.value.status, error.value.fault) == (zunq.Status.BAD_TYPE, None)
    for mode in MODE_WORDS:
        codec.encode(mode, 0, zunq.MSG_TEXT, bytearray(key), b"x" * zunq.max_text_size(mode))
        with pytest.raises(zunq.ZunqError) as error:
            codec.encode(mode, 0, zunq.MSG_TEXT, key, b"x" * (zunq.max_text_size(mode) + 1))
        assert error.value.status == zunq.Status.TOO_LONG
    assert key == pattern_key(1)  # a refused encode touches nothing


@pytest.mark.parametrize("call,error", [
    (lambda c: c.encode(1000, 0, zunq.MSG_TEXT, bytes(32), b"x"), TypeError),  # key not writable
    (lambda c: c.encode(1000, 0, zunq.MSG_TEXT, bytearray(31), b"x"), ValueError),
    (lambda c: c.encode(1000, 0, zunq.MSG_TEXT, bytearray(33), b"x"), ValueError),
    (lambda c: c.encode(1000, -1, zunq.MSG_TEXT, bytearray(32), b"x"), ValueError),
    (lambda c: c.encode(1000, 1 << 32, zunq.MSG_TEXT, bytearray(32), b"x"), ValueError),
    (lambda c: c.encode(1000, 1 << 80, zunq.MSG_TEXT, bytearray(32), b"x"), ValueError),
    (lambda c: c.encode(1000, 0, 256, bytearray(32), b"x"), ValueError),
    (lambda c: c.encode(1000, 0, zunq.MSG_TEXT, bytearray(32), 12), TypeError),
    (lambda c: c.decode(bytearray(32), "text"), TypeError),
    (lambda c: c.decode(b"\1" * 32, b""), TypeError),
    (lambda c: zunq.mode_word(5), ValueError),
    (lambda c: c.encode(1000, 0, zunq.MSG_TEXT), TypeError),
    (lambda c: c.encode(1000, 0, zunq.MSG_TEXT, bytearray(32), b"x", 1), TypeError),
    (lambda c: c.encode(1000, 0, zunq.MSG_TEXT, bytearray(32), texts=b"x"), TypeError),
    (lambda c: c.encode(1000, 0, zunq.MSG_TEXT, bytearray(32), b"x", text=b"y"), TypeError),
    (lambda c: c.decode(bytearray(32)), TypeError),
    (lambda c: zunq.Codec(1), TypeError),
    (lambda c: zunq.Connection.client(1000).send_request("not a codec", zunq.ConnectRequest()), TypeError),
    (lambda c: zunq.Connection.client(1004), ValueError),
    (lambda c: zunq.Connection.server(1000, b"short"), ValueError),
])
def test_bad_arguments_give_clear_errors(codec, call, error):
    with pytest.raises(error):
        call(codec)


def test_keyword_arguments(codec):
    key, same = pattern_key(4), pattern_key(4)
    by_name = codec.encode(text="named", key=key, msg_type=zunq.MSG_TEXT, mask=9, mode_word=1003)
    assert by_name == codec.encode(1003, 9, zunq.MSG_TEXT, same, "named")
    decoded = codec.decode(data=by_name, key=pattern_key(4))
    assert decoded.text == b"named" and decoded[0] == zunq.Status.OK  # a named tuple
    empty = codec.encode(1000, 0, zunq.MSG_EMPTY, bytearray(32))
    assert len(empty) == zunq.HEADER_BYTES


def test_names_and_values():
    assert issubclass(zunq.Status, __import__("enum").IntEnum)
    assert [(s.name, s.value) for s in zunq.Status] == list(zip(
        ["OK", "NEED_HEADER", "INCOMPLETE", "HEADER_REFUSED", "BODY_REFUSED", "UNHANDLED", "BAD_TYPE", "TOO_LONG",
         "AREA_TOO_SMALL", "NO_RANDOM", "OUT_OF_STEP", "WRONG_STATE", "MOVED_FROM", "OVERLAPPING", "BAD_MODE_WORD"],
        range(15)))
    assert [s.name for s in zunq.State] == ["OPENING", "OPEN", "PARTED"]
    assert (zunq.MSG_CONNECT, zunq.MSG_EMPTY, zunq.MSG_TEXT) == (1, 2, 3)
    assert (zunq.MSG_CONNECT_REPLY, zunq.MSG_EMPTY_REPLY, zunq.MSG_TEXT_REPLY) == (0x81, 0x82, 0x83)
    assert [zunq.mode_word(k, c) for c in (False, True) for k in range(4)] == list(zunq.MODE_WORDS)
    assert zunq.mode_word(2) == 1002 and zunq.mode_word(3, compressed=True) == 1259
    error = zunq.ZunqError(zunq.Status.BODY_REFUSED, zunq.BodyFault.LENGTHS)
    assert isinstance(error, Exception) and "lengths" in str(error)


def cxx_enumerators(header, enum):
    """(identifier, value) of each enumerator of `enum class <enum>` in a C++ header of
    the source tree, read from the header itself."""
    text = (Path(__file__).resolve().parents[2] / "include" / "zunq" / header).read_text()
    body = re.search(r"enum class %s\b[^{]*\{(.*?)\};" % enum, text, re.S).group(1)
    body = re.sub(r"//[^\n]*", "", body)
    members, value = [], 0
    for item in filter(None, (part.strip() for part in body.split(","))):
        name, _, given = item.partition("=")
        value = int(given, 0) if given.strip() else value
        members.append((name.strip(), value))
        value += 1
    return members


def python_name(identifier):
    return re.sub(r"(?<!^)(?=[A-Z])", "_", identifier).upper()


@pytest.mark.parametrize("enum, header, cxx", [
    (zunq.Status, "wire.hpp", "Status"), (zunq.BodyFault, "wire.hpp", "BodyFault"),
    (zunq.HeaderFault, "wire.hpp", "HeaderFault"), (zunq.State, "codec.hpp", "State")])
def test_members_are_the_cxx_enumerators(enum, header, cxx):
    """Every C++ enumerator is a member under its own name (its None aside, which
    Python reports as None), with the C++ value and ToString's text."""
    expected = [(python_name(name), value) for name, value in cxx_enumerators(header, cxx) if name != "None"]
    assert len(expected) >= 3
    assert [(member.name, member._cxx_value) for member in enum] == expected
    if issubclass(enum, int):
        assert [int(member) for member in enum] == [value for _, value in expected]
    else:
        assert [member.value for member in enum] == [name.lower() for name, _ in expected]
    texts = [member.text for member in enum]
    if enum is not zunq.State:  # the C++ API gives a connection's state no text
        assert all(texts) and len(set(texts)) == len(texts)
    assert zunq.ZunqError(zunq.Status.BAD_MODE_WORD).args[0] == zunq.Status.BAD_MODE_WORD.text


@pytest.mark.parametrize("member, printed", [
    (zunq.Status.BODY_REFUSED, "BODY_REFUSED"), (zunq.State.OPEN, "OPEN"),
    (zunq.BodyFault.CHECKSUM, "checksum"), (zunq.HeaderFault.CIPHER_KIND, "cipher_kind")])
def test_enums_print_as_their_names(member, printed):
    assert str(member) == printed
    assert format(member) == "%s" % member == f"{member}" == printed
    assert f"{member:>20}" == printed.rjust(20)
    if isinstance(member, int):
        assert f"{member:d}" == str(int(member)) and "%d" % member == str(int(member))


@settings(max_examples=300, deadline=None)
@given(data=st.binary(max_size=600), key=st.binary(min_size=32, max_size=32))
def test_any_bytes_decode_without_raising(data, key):
    """Whatever a peer sends, decode answers with a status, and a reader frames it or
    reports it refused."""
    codec = zunq.Codec()
    decoded = codec.decode(bytearray(key), data)
    assert decoded.status in (zunq.Status.OK, zunq.Status.NEED_HEADER, zunq.Status.INCOMPLETE,
                              zunq.Status.HEADER_REFUSED, zunq.Status.BODY_REFUSED, zunq.Status.UNHANDLED)
    assert decoded.consumed <= len(data)
    reader = zunq.FrameReader()
    assert reader.feed(data) == len(data)
    try:
        while reader.next_frame() is not None:
            pass
    except zunq.ZunqError as error:
        assert error.status == zunq.Status.HEADER_REFUSED
        assert reader.resync() <= len(data)
        assert not reader.broken


@settings(max_examples=100, deadline=None)
@given(mode=st.sampled_from(MODE_WORDS), position=st.integers(0, 10_000), bit=st.integers(0, 7))
def test_one_flipped_bit_never_passes_unnoticed_as_the_same_text(mode, position, bit):
    """A flipped bit anywhere in a packet is refused, or (in the mask or padding) still
    delivers the text that was sent, never a different one."""
    text = b"the same words " * 8
    packet = bytearray(packet_of(mode, text))
    packet[position % len(packet)] ^= 1 << bit
    decoded = zunq.Codec().decode(pattern_key(3), packet)
    if decoded.status == zunq.Status.OK:
        assert decoded.text == text
