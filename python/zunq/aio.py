"""Links on asyncio streams: the connect exchange, then text messages both ways.

    link = await zunq.aio.open_connection("127.0.0.1", 7000, mode_word=1002,
                                          connect_timeout=5, handshake_timeout=5)
    await link.send("hello")
    reply = await link.receive()
    await link.close()

A Link is plain asyncio streams over a FrameReader and a Connection; it adds no
protocol of its own.

Errors: a link that can go no further raises LinkClosed (a ZunqError and a
ConnectionError) whose ``reason`` says why, with the hints that ``zunq client`` gives
(a close before the connect reply, a refused frame, a reset inside a frame, a time
limit); the link is closed by then. A clean close between two messages raises
EOFError from receive() and ends ``async for``. A refused body that leaves the link in
step (the message is lost) raises ZunqError(BODY_REFUSED), and the link goes on.

Cipher kind 1 (ModeWords 1001 and 1257) rolls one key for both directions, so each
end has one message in flight at most: after a send, the next send waits until a
message from the peer has arrived (that message is kept for the next receive()), or,
with ``send(..., wait=False)``, raises ZunqError(WRONG_STATE) at once. The link is never
lost to it. The other kinds send freely.
"""
from __future__ import annotations

import asyncio
import collections
import logging
import threading
from typing import Any, AsyncIterator, Awaitable, Callable, Deque, Optional, Union

from . import _zunq
from ._types import State, Status, ZunqError

__all__ = ["Link", "LinkClosed", "open_connection", "start_server"]

_log = logging.getLogger(__name__)
_READ_SIZE = 65536

# A Codec belongs to one thread; every link of one event loop shares its thread's.
_codecs = threading.local()


def _codec() -> _zunq.Codec:
    codec = getattr(_codecs, "codec", None)
    if codec is None:
        codec = _codecs.codec = _zunq.Codec()
    return codec


Text = Union[str, bytes, bytearray, memoryview]
KeyBytes = Union[bytes, bytearray, memoryview]


class LinkClosed(ZunqError, ConnectionError):
    """The link has ended and is closed. ``reason`` says why, with a hint where the way
    it ended gives one; ``status`` and ``fault`` are those of a refused frame, else None."""

    reason: str

    def __init__(self, reason: str, status: Optional[Union[Status, int]] = None, fault: Any = None) -> None:
        self.reason = reason
        self.status = Status(status) if status is not None else None  # type: ignore[assignment]
        self.fault = fault
        ConnectionError.__init__(self, reason)

    def __str__(self) -> str:
        return self.reason

    def __reduce__(self):
        return (type(self), (self.reason, self.status, self.fault))


def _check_shared_key(shared_key: Optional[KeyBytes]) -> None:
    if shared_key is not None and len(shared_key) > 0 and bytes(shared_key[:1]) == b"\0":
        raise ValueError("shared_key's first byte must not be 0: a receiver takes such a block for \"no key yet\" "
                         "and would switch to the default block")


def _refused_frame_reason(error: ZunqError, opening: bool, role: str) -> str:
    """What a refusal that ends the link means, in zunq client's words."""
    fault = error.fault
    if opening and fault is not None and fault.value == "checksum":
        what = "connect reply" if role == "client" else "connect request"
        return "%s refused: body checksum (wrong key?)" % what
    if opening and fault is not None:
        return "connect %s refused: %s" % ("reply" if role == "client" else "request", fault.text)
    if error.status == Status.HEADER_REFUSED:
        return "header refused (%s): the stream cannot be framed" % (fault.text if fault is not None else "?")
    if fault is not None:
        return "link out of step: %s" % fault.text
    return "link out of step"


class Link:
    """One open link: send(), receive(), ``async for message in link``, close().

    ``request`` (server side) and ``reply`` (client side) hold the connect exchange's
    records; ``connection`` is the link's Connection. Like asyncio.StreamWriter it has
    is_closing(), wait_closed() and get_extra_info() (peername, sockname, mode_word,
    and what the transport knows).
    """

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                 connection: _zunq.Connection, *, idle_timeout: Optional[float] = None) -> None:
        self.connection = connection
        self.request: Optional[_zunq.ConnectRequest] = None
        self.reply: Optional[_zunq.ConnectReply] = None
        self._reader = reader
        self._writer = writer
        self._frames = _zunq.FrameReader()
        self._pending = b""  # read from the socket, not yet taken by the FrameReader
        self._idle_timeout = idle_timeout
        self._role = connection.role
        # Cipher kind 1: whether this end may send now (it has heard from the peer since
        # its last send). The client speaks first once the exchange is done.
        self._rolling = _zunq.cipher_kind_of(connection.mode_word) == 1
        self._may_send = True
        self._answered = asyncio.Event()
        self._reading = False
        self._kept: Deque[_zunq.Message] = collections.deque()  # read by a waiting send

    @property
    def peername(self):
        return self._writer.get_extra_info("peername")

    def get_extra_info(self, name: str, default: Any = None) -> Any:
        if name == "mode_word":
            return self.connection.mode_word
        return self._writer.get_extra_info(name, default)

    def is_closing(self) -> bool:
        return self._writer.is_closing()

    async def wait_closed(self) -> None:
        try:
            await self._writer.wait_closed()
        except (ConnectionError, OSError):
            pass

    async def send(self, text: Text, mask: int = 0, *, wait: bool = True) -> None:
        """Sends one text message (MSG_TEXT from a client, MSG_TEXT_REPLY from a server).
        Under cipher kind 1 a send after a send waits for the peer's message first, or
        with wait=False raises ZunqError(WRONG_STATE) and sends nothing."""
        if self._rolling and not self._may_send:
            if not wait:
                raise ZunqError(Status.WRONG_STATE, None,
                                "cipher kind 1: the peer has not answered the last message yet (send with "
                                "wait=True, or receive first)")
            await self._await_answer()
        packet = self.connection.send(_codec(), text, mask)
        self._sent()
        await self._write(packet)

    async def _write(self, packet: bytes) -> None:
        try:
            self._writer.write(packet)
            await self._writer.drain()
        except (ConnectionResetError, BrokenPipeError):
            raise self._ended("connection reset by the peer", reset=True) from None

    def _sent(self) -> None:
        if self._rolling:
            self._may_send = False
            self._answered.clear()

    async def _await_answer(self) -> None:
        while not self._may_send:
            if self._reading:  # another task's receive() will take the answer
                await self._answered.wait()
            else:
                self._kept.append(await self._receive_one())

    async def receive(self) -> _zunq.Message:
        """The next message. Raises EOFError when the peer has closed between messages,
        LinkClosed when the link can go no further (it is closed then), and ZunqError for
        a refused body that lost one message of a link still in step."""
        if self._kept:
            return self._kept.popleft()
        return await self._receive_one()

    async def _receive_one(self) -> _zunq.Message:
        self._reading = True
        try:
            while True:
                message = self._next()
                if message is not None:
                    self._may_send = True
                    return message
                if not self._pending:
                    await self._read()
        finally:
            self._reading = False
            self._answered.set()  # wakes a waiting send: it finds its answer, or reads the failure itself

    def _next(self) -> Optional[_zunq.Message]:
        if self._pending:
            taken = self._frames.feed(self._pending)
            self._pending = self._pending[taken:]
        opening = self.connection.state == State.OPENING
        try:
            message = self.connection.receive(_codec(), self._frames)
        except ZunqError as error:
            if error.status in (Status.HEADER_REFUSED, Status.OUT_OF_STEP):
                self._writer.close()
                raise LinkClosed(_refused_frame_reason(error, opening, self._role), error.status,
                                 error.fault) from None
            raise
        if message is None and self._pending and self._frames.buffered == _zunq.FRAME_READER_CAPACITY:
            # A full reader always holds a whole frame; this cannot happen.
            raise ZunqError(Status.AREA_TOO_SMALL, None, "receive buffer full without a whole frame")
        return message

    async def _read(self) -> None:
        try:
            if self._idle_timeout is None:
                data = await self._reader.read(_READ_SIZE)
            else:
                data = await asyncio.wait_for(self._reader.read(_READ_SIZE), self._idle_timeout)
        except asyncio.TimeoutError:
            self._writer.close()
            raise LinkClosed("no message from the peer within %g s (idle_timeout)" % self._idle_timeout) from None
        except ConnectionResetError:
            inside = " inside a frame (%d bytes buffered)" % self._frames.buffered if self._frames.buffered else ""
            raise self._ended("connection reset by the peer" + inside, reset=True) from None
        if not data:
            if self._frames.buffered:
                raise self._ended("connection lost inside a frame (%d bytes buffered)" % self._frames.buffered)
            if self.connection.state == State.OPENING:
                raise self._ended("connection closed by the peer")
            raise EOFError("connection closed by the peer")
        self._pending = data

    def _ended(self, what: str, reset: bool = False) -> LinkClosed:
        """A LinkClosed for a connection that the peer ended; before the connect reply
        with the hint that the way it ended gives."""
        self._writer.close()
        if self.connection.state == State.OPENING and self._role == "client" and not self._frames.buffered:
            if reset:
                return LinkClosed("connect reply: the server reset the connection without reading the request: "
                                  "most likely it is at its connection limit")
            return LinkClosed("connect reply: the server closed the connection right after the connect request: "
                              "most likely a wrong key (shared_key) or a ModeWord that the server does not serve "
                              "(mode_word)")
        if self.connection.state == State.OPENING:
            return LinkClosed(("connect reply: " if self._role == "client" else "connect request: ") + what)
        return LinkClosed(what)

    def __aiter__(self) -> AsyncIterator[_zunq.Message]:
        return self

    async def __anext__(self) -> _zunq.Message:
        try:
            return await self.receive()
        except EOFError:
            raise StopAsyncIteration from None

    async def close(self) -> None:
        """Closes the socket and waits until it is closed."""
        self._writer.close()
        await self.wait_closed()

    async def __aenter__(self) -> "Link":
        return self

    async def __aexit__(self, *exc_info) -> None:
        await self.close()


async def _close_quietly(writer: asyncio.StreamWriter) -> None:
    writer.close()
    try:
        await writer.wait_closed()
    except (ConnectionError, OSError):
        pass


async def open_connection(host: str, port: int, *, mode_word: int, shared_key: Optional[KeyBytes] = None,
                          request: Optional[_zunq.ConnectRequest] = None, connect_timeout: Optional[float] = None,
                          handshake_timeout: Optional[float] = None, **kwargs) -> Link:
    """Connects, sends the connect request (``request``, or an empty one), waits for the
    connect reply and returns the open Link.

    shared_key: the 32-byte key block (stored form) both ends start from; None: the
    default-key exchange. A block whose first byte is 0 raises ValueError here.
    connect_timeout: seconds for the TCP connection (TimeoutError after them);
    handshake_timeout: seconds for the connect reply (LinkClosed after them). None:
    no limit. A server that closes or refuses the exchange gives LinkClosed, whose
    reason has the hint. Further keyword arguments go to asyncio.open_connection."""
    _check_shared_key(shared_key)
    connection = _zunq.Connection.client(mode_word, shared_key)
    packet = connection.send_request(_codec(), request if request is not None else _zunq.ConnectRequest())
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port, **kwargs), connect_timeout)
    except asyncio.TimeoutError:
        raise TimeoutError("no connection to %s:%s within %g s (connect_timeout)" % (host, port, connect_timeout)) \
            from None
    link = Link(reader, writer, connection)
    try:
        await link._write(packet)
        try:
            reply = await asyncio.wait_for(link.receive(), handshake_timeout)
        except asyncio.TimeoutError:
            raise LinkClosed("connect reply: no answer within %g s (handshake_timeout)" % handshake_timeout) \
                from None
        link.reply = reply.reply
    except BaseException:
        await _close_quietly(writer)
        raise
    return link


Handler = Callable[[Link], Awaitable[None]]


async def start_server(handler: Handler, host: Optional[str], port: int, *, mode_word: int,
                       shared_key: Optional[KeyBytes] = None, reply: Optional[_zunq.ConnectReply] = None,
                       handshake_timeout: Optional[float] = 10, idle_timeout: Optional[float] = None,
                       **kwargs) -> asyncio.base_events.Server:
    """Listens (port 0 picks a free port: see ``server.sockets``), runs the connect
    exchange on each accepted connection and then awaits ``handler(link)``; the link
    is closed when the handler returns.

    handshake_timeout: seconds a client has for its connect request (None: no limit).
    idle_timeout: seconds a link may wait for the peer's next message; after them the
    link's receive() raises LinkClosed (None: no limit). A connection whose exchange
    fails or times out, and a link whose handler raises, is closed and logged on the
    ``zunq.aio`` logger. A shared key whose first byte is 0 raises ValueError here.
    Further keyword arguments go to asyncio.start_server."""
    connection_reply = reply if reply is not None else _zunq.ConnectReply()
    _check_shared_key(shared_key)
    _zunq.Connection.server(mode_word, shared_key)  # refuses a bad mode_word or key now, not per link

    async def exchange(link: Link) -> bool:
        try:
            request = await asyncio.wait_for(link.receive(), handshake_timeout)
        except asyncio.TimeoutError:
            _log.info("connect exchange with %s: no connect request within %g s (handshake_timeout)",
                      link.peername, handshake_timeout)
            return False
        except (EOFError, ConnectionError, ZunqError) as error:
            _log.info("connect exchange with %s failed: %s", link.peername, error)
            return False
        link.request = request.request
        packet = link.connection.send_reply(_codec(), connection_reply)
        link._sent()
        await link._write(packet)
        return True

    async def accepted(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        link = Link(reader, writer, _zunq.Connection.server(mode_word, shared_key), idle_timeout=idle_timeout)
        try:
            if await exchange(link):
                await handler(link)
        except (EOFError, ConnectionError, ZunqError) as error:
            # What a peer can do to a link ends that link only.
            _log.info("link with %s ended: %s", link.peername, error)
        except Exception:  # the handler's own fault: reported, and the server goes on
            _log.exception("handler failed on the link with %s", link.peername)
        finally:
            await link.close()

    return await asyncio.start_server(accepted, host, port, **kwargs)
