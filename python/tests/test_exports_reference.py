"""Packets of zunq against the shared library's exports (ctypes) as the reference:
zunq's packets decode through ZUNQ_Decode and ZUNQ_Encode's through zunq, with the same
texts and the same key blocks after every call, under every ModeWord. Under cipher
kinds 0, 2 and 3 encoding draws nothing at random, so the packets must be the same
bytes as well."""
import random

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import zunq
from conftest import MODE_WORDS, pattern_key

# Cipher kind 4, admitted by receivers and treated as kind 0, beside the eight.
ACCEPTED_MODE_WORDS = MODE_WORDS + (1004, 1260)
TEXT_TYPES = (zunq.MSG_TEXT, zunq.MSG_TEXT_REPLY)
EMPTY_TYPES = (zunq.MSG_EMPTY, zunq.MSG_EMPTY_REPLY)


def text_of(size, seed, compressible):
    rng = random.Random(seed)
    if compressible:
        return bytes(b"the same words "[(i + seed) % 15] for i in range(size))
    return bytes(rng.randrange(1, 256) for _ in range(size))  # no zero byte: the exports take C strings


def kind_of(mode):
    return zunq.cipher_kind_of(mode)


def check_both_ways(exports, codec, mode, mask, msg_type, text, seed):
    # zunq -> exports
    sender, receiver = pattern_key(seed), pattern_key(seed)
    reference_key = pattern_key(seed)
    packet = codec.encode(mode, mask, msg_type, sender, text)
    n, reference_packet = exports.encode(mode, mask, msg_type, reference_key, text)
    assert n == len(reference_packet) > 0
    assert len(packet) == n
    if kind_of(mode) != 1:
        assert packet == reference_packet
        assert sender == reference_key
    n, got, consumed, _, got_mask, got_type = exports.decode(receiver, packet)
    assert (n, got, consumed, got_mask, got_type) == (len(text) if msg_type in TEXT_TYPES else 0,
                                                      text if msg_type in TEXT_TYPES else b"", len(packet), mask,
                                                      msg_type)
    assert receiver == sender

    # exports -> zunq
    receiver = pattern_key(seed)
    decoded = codec.decode(receiver, reference_packet)
    assert decoded.status == zunq.Status.OK
    header_mode = 1000 + reference_packet[4] + 256 * reference_packet[5]  # compressed only where it pays
    assert header_mode in (mode, mode - 256 if zunq.compressed_of(mode) else mode)
    assert (decoded.consumed, decoded.mask, decoded.type, decoded.mode) == (len(reference_packet), mask, msg_type,
                                                                            header_mode)
    assert decoded.text == (text if msg_type in TEXT_TYPES else b"")
    assert receiver == reference_key


@pytest.mark.parametrize("mode", MODE_WORDS)
@pytest.mark.parametrize("size,compressible", [(1, True), (64, True), (64, False), (700, True), (4096, False),
                                               (8182, True)])
def test_text_messages_both_ways(exports, mode, size, compressible):
    codec = zunq.Codec()
    for msg_type in TEXT_TYPES:
        check_both_ways(exports, codec, mode, 0x1234ABCD, msg_type, text_of(size, size + mode, compressible), mode)


@pytest.mark.parametrize("mode", MODE_WORDS)
def test_empty_messages_and_longest_text(exports, mode):
    codec = zunq.Codec()
    for msg_type in EMPTY_TYPES:
        check_both_ways(exports, codec, mode, 0xFFFFFFFF, msg_type, b"", 7)
    longest = zunq.max_text_size(mode)
    check_both_ways(exports, codec, mode, 0, zunq.MSG_TEXT, text_of(longest, 3, False), 9)


# (type, text, the encoder's key block, the decoder's). Both ends must use the same
# working key: the same non-zero block, or the built-in block (a text without its
# prefix on the encoder, whatever its block; a zero block on the decoder).
SHARED, ZERO = "shared", "zero"
CONNECT_CASES = [
    (zunq.MSG_CONNECT, b"CONNECT|someone|a host|MODULE.DLL|17|-5|", SHARED, SHARED),
    (zunq.MSG_CONNECT, b"no prefix: the built-in module name and key", SHARED, ZERO),
    (zunq.MSG_CONNECT, b"no prefix: the built-in module name and key", ZERO, ZERO),
    (zunq.MSG_CONNECT_REPLY, b"CONNRSP|Z|ab|200|t4|t5|t6|", SHARED, SHARED),
    (zunq.MSG_CONNECT_REPLY, b"no prefix", ZERO, ZERO),
]


@pytest.mark.parametrize("mode", MODE_WORDS)
@pytest.mark.parametrize("msg_type,text,encoder,decoder", CONNECT_CASES)
def test_connect_messages_both_ways(exports, mode, msg_type, text, encoder, decoder):
    """Connect messages print the same record both ways and leave the same key blocks
    (a reply under kinds 2 and 3 hands its block over)."""
    def key(which):
        return pattern_key(mode) if which == SHARED else bytearray(32)

    codec = zunq.Codec()
    sender, reference_key = key(encoder), key(encoder)
    packet = codec.encode(mode, 5, msg_type, sender, text)
    n, reference_packet = exports.encode(mode, 5, msg_type, reference_key, text)
    assert n == len(packet)
    if kind_of(mode) != 1:
        assert packet == reference_packet
        assert sender == reference_key

    for zunq_decodes, exports_decodes in ((reference_packet, packet), (packet, reference_packet)):
        receiver, reference_receiver = key(decoder), key(decoder)
        decoded = codec.decode(receiver, zunq_decodes)
        n, printed, consumed, sender_mode, _, _ = exports.decode(reference_receiver, exports_decodes, printed=True)
        assert decoded.status == zunq.Status.OK
        assert decoded.mode == sender_mode == mode
        assert decoded.text == printed and printed.startswith(b"CONNECT|")
        assert decoded.consumed == consumed == len(packet)
        if kind_of(mode) != 1:
            assert receiver == reference_receiver


@pytest.mark.parametrize("mode", [m for m in MODE_WORDS if zunq.cipher_kind_of(m) == 1])
def test_rolling_key_stays_in_step_across_implementations(exports, mode):
    """Under kind 1 one key rolls for both directions: zunq and the exports take turns."""
    codec = zunq.Codec()
    client, server = pattern_key(11), pattern_key(11)
    for i in range(12):
        text = text_of(50 + 37 * i, i, i % 2 == 0)
        if i % 2 == 0:
            packet = codec.encode(mode, i, zunq.MSG_TEXT, client, text)
            n, got, _, _, _, _ = exports.decode(server, packet)
            assert (n, got) == (len(text), text)
        else:
            n, packet = exports.encode(mode, i, zunq.MSG_TEXT_REPLY, server, text)
            decoded = codec.decode(client, packet)
            assert (decoded.status, decoded.text) == (zunq.Status.OK, text)
        assert client == server


@settings(max_examples=150, deadline=None)
@given(mode=st.sampled_from(ACCEPTED_MODE_WORDS), mask=st.integers(0, 0xFFFFFFFF),
       msg_type=st.sampled_from(TEXT_TYPES + EMPTY_TYPES),
       text=st.binary(min_size=0, max_size=1500).map(lambda b: b.replace(b"\0", b"\1")),
       seed=st.integers(0, 255))
def test_any_text_both_ways(exports, mode, mask, msg_type, text, seed):
    if msg_type in EMPTY_TYPES:
        text = b""
    check_both_ways(exports, zunq.Codec(), mode, mask, msg_type, text, seed)


def test_str_text_goes_as_utf8(exports):
    codec = zunq.Codec()
    key = pattern_key(1)
    packet = codec.encode(1002, 0, zunq.MSG_TEXT, key, "grüße, 世界")
    n, got, _, _, _, _ = exports.decode(pattern_key(1), packet)
    assert got == "grüße, 世界".encode()


@pytest.mark.parametrize("mode", [0, 999, 1005, 1234, 1255, 1261, 1513, 1000 + 65536, -1, 2**31 - 1])
@pytest.mark.parametrize("msg_type", TEXT_TYPES + EMPTY_TYPES + (zunq.MSG_CONNECT,))
def test_mode_words_no_receiver_accepts_are_refused_where_the_export_takes_them(exports, mode, msg_type):
    """Codec.encode raises ValueError with the key block untouched; ZUNQ_Encode keeps
    its contract and writes the ModeWord's low bits into the header."""
    text = b"CONNECT|user|host|" if msg_type == zunq.MSG_CONNECT else b"words"
    key = pattern_key(6)
    with pytest.raises(ValueError, match="mode_word"):
        zunq.Codec().encode(mode, 0, msg_type, key, text)
    assert key == pattern_key(6)
    n, packet = exports.encode(mode, 0, msg_type, pattern_key(6), text)
    assert n == len(packet) > 0 and packet[4] == (mode - 1000) & 0xFF
