"""Links on asyncio streams: the connect exchange, then text messages both ways.

    link = await zunq.aio.open_connection("127.0.0.1", 7000, mode_word=1002)
    await link.send("hello")
    reply = await link.receive()
    await link.close()

A Link is plain asyncio streams over a FrameReader and a Connection; it adds no
protocol of its own. Under cipher kind 1 (ModeWords 1001 and 1257) one key rolls for
both directions, so each message must be received by the other end before the next
one is sent the other way (ask, then wait for the answer).
"""
from __future__ import annotations

import asyncio
import logging
import threading
from typing import AsyncIterator, Awaitable, Callable, Optional, Union

from . import _zunq
from ._types import Status, ZunqError

__all__ = ["Link", "open_connection", "start_server"]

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


class Link:
    """One open link: send(), receive(), ``async for message in link``, close().

    ``request`` (server side) and ``reply`` (client side) hold the connect exchange's
    records; ``connection`` is the link's Connection.
    """

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                 connection: _zunq.Connection) -> None:
        self.connection = connection
        self.request: Optional[_zunq.ConnectRequest] = None
        self.reply: Optional[_zunq.ConnectReply] = None
        self._reader = reader
        self._writer = writer
        self._frames = _zunq.FrameReader()
        self._pending = b""  # read from the socket, not yet taken by the FrameReader

    @property
    def peername(self):
        return self._writer.get_extra_info("peername")

    async def send(self, text: Text, mask: int = 0) -> None:
        """Sends one text message (MSG_TEXT from a client, MSG_TEXT_REPLY from a server)."""
        self._writer.write(self.connection.send(_codec(), text, mask))
        await self._writer.drain()

    async def receive(self) -> _zunq.Message:
        """The next message. Raises EOFError when the peer has closed between messages,
        ConnectionError when it closed inside one, and ZunqError for what Connection.receive
        refuses."""
        while True:
            message = self._next()
            if message is not None:
                return message
            if not self._pending:
                await self._read()

    def _next(self) -> Optional[_zunq.Message]:
        if self._pending:
            taken = self._frames.feed(self._pending)
            self._pending = self._pending[taken:]
        message = self.connection.receive(_codec(), self._frames)
        if message is None and self._pending and self._frames.buffered == _zunq.FRAME_READER_CAPACITY:
            # A full reader always holds a whole frame; this cannot happen.
            raise ZunqError(Status.AREA_TOO_SMALL, None, "receive buffer full without a whole frame")
        return message

    async def _read(self) -> None:
        data = await self._reader.read(_READ_SIZE)
        if not data:
            if self._frames.buffered:
                raise ConnectionError("connection closed inside a frame (%d bytes buffered)" % self._frames.buffered)
            raise EOFError("connection closed by the peer")
        self._pending = data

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
        try:
            await self._writer.wait_closed()
        except (ConnectionError, OSError):
            pass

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


async def open_connection(host: str, port: int, *, mode_word: int, shared_key: Optional[bytes] = None,
                          request: Optional[_zunq.ConnectRequest] = None, **kwargs) -> Link:
    """Connects, sends the connect request (``request``, or an empty one), waits for the
    connect reply and returns the open Link. shared_key: the 32-byte key block (stored
    form) both ends start from; None: the default-key exchange. Further keyword
    arguments go to asyncio.open_connection."""
    connection = _zunq.Connection.client(mode_word, shared_key)
    packet = connection.send_request(_codec(), request if request is not None else _zunq.ConnectRequest())
    reader, writer = await asyncio.open_connection(host, port, **kwargs)
    link = Link(reader, writer, connection)
    try:
        writer.write(packet)
        await writer.drain()
        reply = await link.receive()
        link.reply = reply.reply
    except BaseException:
        await _close_quietly(writer)
        raise
    return link


Handler = Callable[[Link], Awaitable[None]]


async def start_server(handler: Handler, host: Optional[str], port: int, *, mode_word: int,
                       shared_key: Optional[bytes] = None, reply: Optional[_zunq.ConnectReply] = None,
                       **kwargs) -> asyncio.base_events.Server:
    """Listens (port 0 picks a free port: see ``server.sockets``), runs the connect
    exchange on each accepted connection and then awaits ``handler(link)``; the link
    is closed when the handler returns. A connection whose exchange fails, and a link
    whose handler raises, is closed and logged on the ``zunq.aio`` logger. Further
    keyword arguments go to asyncio.start_server."""
    connection_reply = reply if reply is not None else _zunq.ConnectReply()
    _zunq.Connection.server(mode_word, shared_key)  # refuses a bad mode_word or key now, not per link

    async def accepted(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        link = Link(reader, writer, _zunq.Connection.server(mode_word, shared_key))
        try:
            try:
                request = await link.receive()
            except (EOFError, ConnectionError, ZunqError) as error:
                _log.info("connect exchange with %s failed: %s", link.peername, error)
                return
            link.request = request.request
            writer.write(link.connection.send_reply(_codec(), connection_reply))
            await writer.drain()
            await handler(link)
        except (EOFError, ConnectionError, ZunqError) as error:
            # What a peer can do to a link ends that link only.
            _log.info("link with %s ended: %s", link.peername, error)
        except Exception:  # the handler's own fault: reported, and the server goes on
            _log.exception("handler failed on the link with %s", link.peername)
        finally:
            await link.close()

    return await asyncio.start_server(accepted, host, port, **kwargs)
