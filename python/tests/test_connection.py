"""Two Connections talking through FrameReaders that are fed in chunks of random sizes,
and what a Connection refuses."""
import binascii
import random
import threading

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import zunq
from conftest import MODE_WORDS, pattern_key


class Pipe:
    """One direction of a link: packets in, chunks of the sizes drawn out, into a reader."""

    def __init__(self, rng, most):
        self.reader = zunq.FrameReader()
        self.rng = rng
        self.most = most
        self.bytes = b""

    def send(self, packet):
        self.bytes += packet

    def receive(self, connection, codec):
        """Feeds chunk after chunk until a message comes out."""
        while True:
            message = connection.receive(codec, self.reader)
            if message is not None:
                return message
            assert self.bytes, "the reader wants more than was sent"
            chunk = self.bytes[:self.rng.randint(1, self.most)]
            taken = self.reader.feed(chunk)
            self.bytes = self.bytes[taken:]


def open_pair(mode, shared, rng, most, request=None, reply=None):
    codec = zunq.Codec()
    client = zunq.Connection.client(mode, shared)
    server = zunq.Connection.server(mode, shared)
    to_server, to_client = Pipe(rng, most), Pipe(rng, most)
    to_server.send(client.send_request(codec, request or zunq.ConnectRequest(text1="tester", number4=-7)))
    got = to_server.receive(server, codec)
    assert got.type == zunq.MSG_CONNECT and got.mode == mode
    assert got.request.text1 == (request.text1 if request else "tester")
    assert server.state == zunq.State.OPENING
    to_client.send(server.send_reply(codec, reply or zunq.ConnectReply(number1=9, letter2="Q", text3="ok")))
    assert server.state == zunq.State.OPEN
    got = to_client.receive(client, codec)
    assert got.type == zunq.MSG_CONNECT_REPLY and got.reply.letter2 == (reply.letter2 if reply else "Q")
    assert client.state == zunq.State.OPEN
    return codec, client, server, to_server, to_client


KEYS = [None, bytes(pattern_key(5))]


@settings(max_examples=60, deadline=None)
@given(mode=st.sampled_from(MODE_WORDS), shared=st.sampled_from(KEYS), seed=st.integers(0, 2**32),
       most=st.sampled_from([1, 7, 64, 5000, 40000]),
       sizes=st.lists(st.integers(0, 8182), min_size=1, max_size=6))
def test_pair_in_random_chunks(mode, shared, seed, most, sizes):
    rng = random.Random(seed)
    codec, client, server, to_server, to_client = open_pair(mode, shared, rng, most)
    for i, size in enumerate(sizes):
        text = bytes(rng.randrange(256) for _ in range(size)) if i % 2 else b"words " * (size // 6)
        to_server.send(client.send(codec, text, mask=i))
        got = to_server.receive(server, codec)
        assert (got.type, got.text, got.mask) == (zunq.MSG_TEXT, text, i)
        to_client.send(server.send(codec, text[::-1]))
        got = to_client.receive(client, codec)
        assert (got.type, got.text) == (zunq.MSG_TEXT_REPLY, text[::-1])
    assert client.key_block == server.key_block


@pytest.mark.parametrize("mode", [m for m in MODE_WORDS if zunq.cipher_kind_of(m) != 1])
def test_pipelined_messages_in_one_feed(mode):
    """Without the rolling key, many messages may be on the way at once."""
    codec, client, server, to_server, _ = open_pair(mode, None, random.Random(1), 100000)
    texts = [("message %d " % i * i).encode() for i in range(40)]
    reader = zunq.FrameReader()
    stream = b"".join(client.send(codec, t) for t in texts)
    got = []
    while stream or reader.buffered:
        stream = stream[reader.feed(stream):]
        while (message := server.receive(codec, reader)) is not None:
            got.append(message.text)
    assert got == texts


def test_unhandled_frames_are_skipped():
    codec, client, server, to_server, _ = open_pair(1000, None, random.Random(2), 100)
    reader = zunq.FrameReader()
    unhandled = bytes([4, 0x09, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0])
    unhandled += binascii.crc_hqx(unhandled, 0).to_bytes(2, "big")
    reader.feed(unhandled + client.send(codec, "after it"))
    assert server.receive(codec, reader).text == b"after it"


def test_out_of_order_messages():
    codec = zunq.Codec()
    client, server = zunq.Connection.client(1002), zunq.Connection.server(1002)
    for call in (lambda: client.send(codec, "too early"), lambda: server.send_reply(codec, zunq.ConnectReply()),
                 lambda: server.send_request(codec, zunq.ConnectRequest())):
        with pytest.raises(zunq.ZunqError) as error:
            call()
        assert error.value.status == zunq.Status.WRONG_STATE
    # A text message where the connect request belongs is consumed and refused.
    other = zunq.Connection.client(1002)
    other.send_request(codec, zunq.ConnectRequest())
    reader = zunq.FrameReader()
    reader.feed(codec.encode(1002, 0, zunq.MSG_TEXT, bytearray(zunq.default_key_block()), "hi"))
    with pytest.raises(zunq.ZunqError) as error:
        server.receive(codec, reader)
    assert error.value.status == zunq.Status.WRONG_STATE and reader.buffered == 0
    assert server.state == zunq.State.OPENING


@pytest.mark.parametrize("mode,parts", [(1001, True), (1257, True), (1002, False), (1003, False), (1000, False)])
def test_refused_body_parts_only_a_rolling_key(mode, parts):
    codec, client, server, _, _ = open_pair(mode, bytes(pattern_key(8)), random.Random(3), 100)
    damaged = bytearray(client.send(codec, "a message that gets damaged"))
    damaged[18] ^= 0x10  # inside the first enciphered block
    reader = zunq.FrameReader()
    reader.feed(damaged)
    with pytest.raises(zunq.ZunqError) as error:
        server.receive(codec, reader)
    if parts:
        assert error.value.status == zunq.Status.OUT_OF_STEP and server.state == zunq.State.PARTED
        with pytest.raises(zunq.ZunqError) as again:
            server.receive(codec, reader)
        assert again.value.status == zunq.Status.OUT_OF_STEP
        with pytest.raises(zunq.ZunqError):
            server.send(codec, "nothing goes out of a parted link")
    else:
        assert error.value.status == zunq.Status.BODY_REFUSED
        assert error.value.fault in (zunq.BodyFault.CHECKSUM, zunq.BodyFault.LENGTH_PREFIX)
        reader.feed(client.send(codec, "the next one"))
        assert server.receive(codec, reader).text == b"the next one"


def test_refused_header_breaks_the_stream():
    codec, client, server, _, _ = open_pair(1002, None, random.Random(4), 100)
    reader = zunq.FrameReader()
    packet = bytearray(client.send(codec, "x"))
    packet[0] = 0x77
    reader.feed(packet)
    with pytest.raises(zunq.ZunqError) as error:
        server.receive(codec, reader)
    assert (error.value.status, error.value.fault) == (zunq.Status.HEADER_REFUSED, zunq.HeaderFault.CHECKSUM)


def test_zero_shared_key_starts_parted():
    codec = zunq.Codec()
    client = zunq.Connection.client(1002, bytes(32))
    assert client.state == zunq.State.PARTED
    with pytest.raises(zunq.ZunqError) as error:
        client.send_request(codec, zunq.ConnectRequest())
    assert error.value.status == zunq.Status.OUT_OF_STEP


def test_records_round_trip_their_items():
    request = zunq.ConnectRequest(text1="ünïcode", text2=b"\xff\xfe raw", module_name="M" * 25, number4=-2**31,
                                  number5=2**31 - 1, text6="six", text7="seven", text8="eight")
    reply = zunq.ConnectReply(number1=255, letter2="x", text3="abc", text4="four", text5="five", text6="six",
                              key_block=bytes(range(32)))
    codec = open_pair(1003, bytes(pattern_key(6)), random.Random(5), 50, request, reply)[0]
    # Texts are cut to their items; bytes that are not UTF-8 come back as they went.
    got_request = zunq.Connection.server(1003, bytes(pattern_key(6)))
    reader = zunq.FrameReader()
    reader.feed(zunq.Connection.client(1003, bytes(pattern_key(6))).send_request(codec, request))
    received = got_request.receive(codec, reader).request
    assert received.text1 == "ünïcode" and received.text2.encode("utf-8", "surrogateescape") == b"\xff\xfe raw"
    assert received.module_name == "M" * 20
    assert (received.number4, received.number5, received.text6, received.text8) == (-2**31, 2**31 - 1, "six", "eight")
    assert received.mode == 1003
    assert "key_block" in repr(reply) and "00010203" not in repr(reply).replace(" ", "")
    with pytest.raises(ValueError):
        zunq.ConnectRequest(number4=2**31)
    with pytest.raises(ValueError):
        zunq.ConnectReply(letter2="ab")
    with pytest.raises(ValueError):
        zunq.ConnectReply(number1=256)


def test_empty_items_go_out_as_the_text_writes_them():
    """Items left empty (a default request and reply) give the records of the texts
    "CONNECT|" and "CONNRSP|": every empty field is a single space. ModeWord 1000 keeps
    the record in the clear."""
    codec, key = zunq.Codec(), bytes(pattern_key(8))
    client, server = zunq.Connection.client(1000, key), zunq.Connection.server(1000, key)
    request = client.send_request(codec, zunq.ConnectRequest())
    assert request == codec.encode(1000, 0, zunq.MSG_CONNECT, bytearray(key), b"CONNECT|")
    reader = zunq.FrameReader()
    reader.feed(request)
    received = server.receive(codec, reader).request
    assert (received.text1, received.module_name, received.text8) == (" ", " ", " ")
    reply = server.send_reply(codec, zunq.ConnectReply(letter2="\0"))
    from_text = codec.encode(1000, 0, zunq.MSG_CONNECT_REPLY, bytearray(key), b"CONNRSP|")
    # Header, then the record up to its key block (which the Connection writes in the
    # working form, while the export writes the bytes it was handed).
    assert reply[:16] == from_text[:16] and reply[18:18 + 34] == from_text[18:18 + 34]


def test_one_codec_per_thread():
    """Calls on one Codec from two threads at once raise; the GIL is released during
    long bodies, so the second thread gets there while the first is inside."""
    codec = zunq.Codec()
    stop = threading.Event()
    refused = []

    def hammer():
        key = pattern_key(1)
        while not stop.is_set():
            try:
                codec.encode(1259, 0, zunq.MSG_TEXT, key, b"a body long enough to release the GIL " * 200)
            except RuntimeError as error:
                refused.append(error)
                stop.set()

    threads = [threading.Thread(target=hammer) for _ in range(2)]
    for t in threads:
        t.start()
    stop.wait(20)
    stop.set()
    for t in threads:
        t.join()
    assert refused and "another thread" in str(refused[0])


def test_codecs_of_many_threads_run_in_parallel():
    """One Codec per thread: every thread's packets decode to its own texts."""
    results = {}

    def work(n):
        codec = zunq.Codec()
        sender, receiver = pattern_key(n), pattern_key(n)
        ok = True
        for i in range(200):
            text = bytes([65 + n]) * (600 + i)
            ok &= codec.decode(receiver, codec.encode(1001, i, zunq.MSG_TEXT, sender, text)).text == text
        results[n] = ok

    threads = [threading.Thread(target=work, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {n: True for n in range(6)}
