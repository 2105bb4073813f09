"""The package's objects as Python code uses them: an instance that __new__ made
without its __init__ is refused by every method, frames read by iterating a
FrameReader or a file, and Codec.decode(strict=True)."""
import inspect
import io
import os

import pytest

import zunq
from conftest import pattern_key

CODEC = zunq.Codec()

# Valid arguments for every public method and property of the classes that pybind11
# binds, so that the call reaches the object itself.
CALLS = {
    zunq.FrameReader: {
        "feed": (b"x",), "next_frame": (), "resync": (), "peek": (), "buffered": None, "broken": None,
        "__next__": (),
    },
    zunq.ConnectRequest: {
        "text1": "a", "text2": "a", "module_name": "a", "number4": 1, "number5": 1, "text6": "a", "text7": "a",
        "text8": "a", "mode": None, "printed": (), "__repr__": (), "__eq__": (zunq.ConnectRequest(),),
    },
    zunq.ConnectReply: {
        "number1": 1, "letter2": "Y", "text3": "a", "text4": "a", "text5": "a", "text6": "a",
        "key_block": bytes(32), "mode": None, "printed": (), "__repr__": (), "__eq__": (zunq.ConnectReply(),),
    },
    zunq.Connection: {
        "send_request": (CODEC, zunq.ConnectRequest()), "send_reply": (CODEC, zunq.ConnectReply()),
        "send": (CODEC, "text"), "receive": (CODEC, zunq.FrameReader()), "state": None, "mode_word": None,
        "role": None, "key_block": None, "__repr__": (),
    },
}


def public_members(cls):
    """What an instance offers: the class's own static methods (Connection.client) aside."""
    return {name for name, _ in inspect.getmembers(cls)
            if not name.startswith("_") and not isinstance(inspect.getattr_static(cls, name), staticmethod)}


@pytest.mark.parametrize("cls", list(CALLS), ids=lambda cls: cls.__name__)
def test_an_instance_made_by_new_alone_is_refused_by_every_method(cls):
    calls = CALLS[cls]
    assert public_members(cls) <= set(calls), "a method without a case here"
    bare = cls.__new__(cls)
    for name, args in calls.items():
        attribute = getattr(cls, name)
        if isinstance(attribute, property):
            with pytest.raises(TypeError, match="not initialised"):
                attribute.fget(bare)
            if args is not None and attribute.fset is not None:
                with pytest.raises(TypeError, match="not initialised"):
                    attribute.fset(bare, args)
            continue
        with pytest.raises(TypeError, match="not initialised"):
            getattr(bare, name)(*args)
    # As an argument of another object's call, too.
    if cls is zunq.FrameReader:
        with pytest.raises(TypeError, match="not initialised"):
            zunq.Connection.client(1002).receive(CODEC, bare)
    if cls is zunq.ConnectRequest:
        with pytest.raises(TypeError, match="not initialised"):
            zunq.Connection.client(1002).send_request(CODEC, bare)


def test_codec_and_the_struct_sequences_are_whole_from_new():
    codec = zunq.Codec.__new__(zunq.Codec)  # its __new__ builds it
    key = pattern_key(1)
    packet = codec.encode(1002, 0, zunq.MSG_TEXT, key, "whole")
    assert codec.decode(pattern_key(1), packet).text == b"whole"
    for struct in (zunq.Decoded, zunq.Message):
        with pytest.raises(TypeError):
            struct.__new__(struct)


def frames_of(mode, count, key_seed=4):
    codec, key = zunq.Codec(), pattern_key(key_seed)
    return [codec.encode(mode, i, zunq.MSG_TEXT, key, b"message %d " % i * (1 + i % 40)) for i in range(count)]


def test_iterating_a_reader_yields_the_frames_ready_now():
    frames = frames_of(1003, 30)
    stream = b"".join(frames)
    reader = zunq.FrameReader()
    got = []
    for start in range(0, len(stream), 333):
        reader.feed(stream[start:start + 333])
        ready = list(reader)
        assert all(isinstance(frame, bytes) for frame in ready)
        got += ready
        assert list(reader) == []  # until more bytes come
    assert got == frames


@pytest.mark.parametrize("chunk_size", [1, 7, 4096, 65536])
def test_read_frames_from_a_file(chunk_size):
    frames = frames_of(1256, 60)
    assert list(zunq.read_frames(io.BytesIO(b"".join(frames)), chunk_size=chunk_size)) == frames


def test_read_frames_from_a_pipe():
    frames = frames_of(1001, 20)
    read_end, write_end = os.pipe()
    with os.fdopen(read_end, "rb", buffering=0) as source:
        with os.fdopen(write_end, "wb") as sink:
            sink.write(b"".join(frames))
        assert list(zunq.read_frames(source, chunk_size=100)) == frames


def test_read_frames_reports_a_cut_frame_and_a_refused_header():
    frames = frames_of(1002, 5)
    with pytest.raises(zunq.ZunqError) as cut:
        list(zunq.read_frames(io.BytesIO(b"".join(frames)[:-3])))
    assert cut.value.status == zunq.Status.INCOMPLETE
    broken = bytearray(b"".join(frames))
    broken[len(frames[0]) + 1] = 0xFF  # the second header's flags
    got = []
    with pytest.raises(zunq.ZunqError) as refused:
        for frame in zunq.read_frames(io.BytesIO(broken)):
            got.append(frame)
    assert got == frames[:1]
    assert (refused.value.status, refused.value.fault) == (zunq.Status.HEADER_REFUSED, zunq.HeaderFault.CHECKSUM)
    with pytest.raises(ValueError):
        next(zunq.read_frames(io.BytesIO(b""), chunk_size=0))
    with pytest.raises(TypeError):
        list(zunq.read_frames(io.StringIO("text")))


def test_read_frames_memory_stays_bounded():
    """A file of many frames is read chunk by chunk: a file object that counts what
    was asked of it never sees a read larger than the chunk."""
    class Counting(io.BytesIO):
        largest = 0

        def read(self, size=-1):
            Counting.largest = max(Counting.largest, size)
            return super().read(size)

    frames = frames_of(1000, 400)
    assert sum(1 for _ in zunq.read_frames(Counting(b"".join(frames)), chunk_size=512)) == 400
    assert 0 < Counting.largest <= 512


def test_strict_decode_raises_for_refused_headers_and_bodies():
    codec = zunq.Codec()
    packet = bytearray(frames_of(1002, 1)[0])
    body = bytearray(packet)
    body[-1] ^= 0x40
    with pytest.raises(zunq.ZunqError) as refused_body:
        codec.decode(pattern_key(4), body, strict=True)
    assert (refused_body.value.status, refused_body.value.fault) == (zunq.Status.BODY_REFUSED,
                                                                   zunq.BodyFault.CHECKSUM)
    head = bytearray(packet)
    head[2] = 7
    with pytest.raises(zunq.ZunqError) as refused_header:
        codec.decode(pattern_key(4), head, strict=True)
    assert refused_header.value.status == zunq.Status.HEADER_REFUSED
    # What is not a refusal comes back as without strict; the default never raises.
    assert codec.decode(pattern_key(4), packet[:10], strict=True).status == zunq.Status.NEED_HEADER
    assert codec.decode(pattern_key(4), packet, strict=True).status == zunq.Status.OK
    assert codec.decode(pattern_key(4), body).status == zunq.Status.BODY_REFUSED


def test_signatures_show_real_types():
    assert "data: bytes | bytearray | memoryview" in zunq.check_header.__doc__
    assert "text: str | bytes | bytearray | memoryview" in zunq.Connection.send.__doc__
    assert "handle" not in "".join(str(getattr(zunq, name).__doc__) for name in zunq.__all__)
