"""zunq.aio on loopback sockets (port 0): against itself, against `zunq serve`, and
with `zunq client` against a zunq.aio server. Every wait has a time limit."""
import asyncio
import logging
import re

import pytest

import zunq
import zunq.aio
from conftest import MODE_WORDS, pattern_key

LIMIT = 10  # seconds for any one wait
SHARED = bytes(pattern_key(21))


def port_of(server):
    return server.sockets[0].getsockname()[1]


async def upper_echo(link):
    async for message in link:
        await link.send(message.text.upper())


@pytest.mark.asyncio
@pytest.mark.parametrize("mode", MODE_WORDS)
@pytest.mark.parametrize("shared", [None, SHARED], ids=["default-key", "shared-key"])
async def test_aio_client_and_server(mode, shared):
    seen = {}

    async def handler(link):
        seen["request"] = link.request
        await upper_echo(link)

    reply = zunq.ConnectReply(number1=3, letter2="Y", text3="OK", text4="welcome")
    server = await zunq.aio.start_server(handler, "127.0.0.1", 0, mode_word=mode, shared_key=shared, reply=reply)
    async with server:
        request = zunq.ConnectRequest(text1="aio", text2="test host", module_name="PY.DLL")
        link = await asyncio.wait_for(zunq.aio.open_connection("127.0.0.1", port_of(server), mode_word=mode,
                                                               shared_key=shared, request=request), LIMIT)
        assert link.reply.text4 == "welcome" and link.reply.mode == mode
        for text in ("hello", "x" * 5000, "", "last"):
            await link.send(text)
            got = await asyncio.wait_for(link.receive(), LIMIT)
            assert (got.type, got.text) == (zunq.MSG_TEXT_REPLY, text.upper().encode())
        await link.close()
        assert seen["request"].text2 == "test host" and seen["request"].module_name == "PY.DLL"


@pytest.mark.asyncio
async def test_clean_end_and_lost_connection():
    async def one_answer_then_close(link):
        message = await link.receive()
        await link.send(message.text)

    server = await zunq.aio.start_server(one_answer_then_close, "127.0.0.1", 0, mode_word=1003)
    async with server:
        link = await zunq.aio.open_connection("127.0.0.1", port_of(server), mode_word=1003)
        await link.send("one")
        assert [m.text async for m in link] == [b"one"]  # the iteration ends at the clean close
        with pytest.raises(EOFError):
            await link.receive()
        await link.close()

    # A peer that stops inside a frame: ConnectionError, not a clean end.
    codec = zunq.Codec()
    client = zunq.Connection.client(1000)
    request = client.send_request(codec, zunq.ConnectRequest())
    server_end = zunq.Connection.server(1000)
    frames = zunq.FrameReader()
    frames.feed(request)
    server_end.receive(codec, frames)
    reply = server_end.send_reply(codec, zunq.ConnectReply())

    async def cut_reply(reader, writer):
        await reader.read(len(request))
        writer.write(reply[:-3])
        await writer.drain()
        writer.close()

    raw = await asyncio.start_server(cut_reply, "127.0.0.1", 0)
    async with raw:
        with pytest.raises(ConnectionError):
            await asyncio.wait_for(zunq.aio.open_connection("127.0.0.1", port_of(raw), mode_word=1000), LIMIT)


@pytest.mark.asyncio
async def test_server_survives_a_broken_peer():
    server = await zunq.aio.start_server(upper_echo, "127.0.0.1", 0, mode_word=1002)
    async with server:
        reader, writer = await asyncio.open_connection("127.0.0.1", port_of(server))
        writer.write(b"\x77" * 64)  # no header passes: the exchange fails, the socket is closed
        assert await asyncio.wait_for(reader.read(), LIMIT) == b""
        writer.close()
        link = await zunq.aio.open_connection("127.0.0.1", port_of(server), mode_word=1002)
        await link.send("still here")
        assert (await asyncio.wait_for(link.receive(), LIMIT)).text == b"STILL HERE"
        await link.close()


@pytest.mark.asyncio
async def test_a_broken_link_or_handler_ends_that_link_only(caplog):
    caplog.set_level(logging.INFO, logger="zunq.aio")
    async def handler(link):
        message = await link.receive()
        if message.text == b"raise":
            raise ValueError("the handler's own fault")
        await link.send(message.text)
        await link.receive()  # the next frame is damaged

    server = await zunq.aio.start_server(handler, "127.0.0.1", 0, mode_word=1002)
    async with server:
        link = await zunq.aio.open_connection("127.0.0.1", port_of(server), mode_word=1002)
        await link.send("raise")
        with pytest.raises(EOFError):
            await asyncio.wait_for(link.receive(), LIMIT)
        await link.close()

        link = await zunq.aio.open_connection("127.0.0.1", port_of(server), mode_word=1002)
        await link.send("fine")
        assert (await asyncio.wait_for(link.receive(), LIMIT)).text == b"fine"
        link._writer.write(b"\x77" * 16)  # a header that no receiver passes
        with pytest.raises(EOFError):
            await asyncio.wait_for(link.receive(), LIMIT)
        await link.close()
    messages = [record.getMessage() for record in caplog.records if record.name == "zunq.aio"]
    assert any("handler failed" in m for m in messages)
    assert any("header refused" in m for m in messages)


async def start_tool(zunq_tool, *args):
    process = await asyncio.create_subprocess_exec(zunq_tool, *args, stdout=asyncio.subprocess.PIPE,
                                                   stderr=asyncio.subprocess.PIPE)
    line = (await asyncio.wait_for(process.stdout.readline(), LIMIT)).decode()
    match = re.search(r"address=(\S+):(\d+)", line)
    if not match:
        _, err = await asyncio.wait_for(process.communicate(), LIMIT)
        pytest.fail("no listen line from zunq serve: %r (stderr %r)" % (line, err.decode()))
    return process, int(match.group(2))


async def stop_tool(process):
    if process.returncode is None:
        process.terminate()
    out, err = await asyncio.wait_for(process.communicate(), LIMIT)
    return process.returncode, out.decode(), err.decode()


def key_file(tmp_path):
    path = tmp_path / "link.key"
    path.write_bytes(SHARED)
    path.chmod(0o600)  # the tool reads key files that only their owner may read
    return str(path)


@pytest.mark.asyncio
@pytest.mark.parametrize("mode", MODE_WORDS)
@pytest.mark.parametrize("shared", [False, True], ids=["default-key", "key-file"])
async def test_aio_client_against_zunq_serve(zunq_tool, tmp_path, mode, shared):
    args = ["serve", "--listen", "127.0.0.1:0", "--mode", str(mode), "--threads", "1", "--reply-prefix", "re: "]
    if shared:
        args += ["--key-file", key_file(tmp_path)]
    process, port = await start_tool(zunq_tool, *args)
    try:
        link = await asyncio.wait_for(
            zunq.aio.open_connection("127.0.0.1", port, mode_word=mode, shared_key=SHARED if shared else None,
                                     request=zunq.ConnectRequest(text1="from python")), LIMIT)
        assert link.reply.mode == mode
        for text in ("ping", "y" * 3000, "pong"):
            await link.send(text)
            got = await asyncio.wait_for(link.receive(), LIMIT)
            assert got.text == b"re: " + text.encode()
        await link.close()
    finally:
        code, out, err = await stop_tool(process)
    assert code == 0, err
    assert 'user="from python"' in out


@pytest.mark.asyncio
@pytest.mark.parametrize("mode", MODE_WORDS)
@pytest.mark.parametrize("shared", [False, True], ids=["default-key", "key-file"])
async def test_zunq_client_against_aio_server(zunq_tool, tmp_path, mode, shared):
    requests = []

    async def handler(link):
        requests.append(link.request)
        async for message in link:
            await link.send(b"<" + message.text + b">")

    server = await zunq.aio.start_server(handler, "127.0.0.1", 0, mode_word=mode,
                                         shared_key=SHARED if shared else None,
                                         reply=zunq.ConnectReply(letter2="Y", text3="OK"))
    async with server:
        args = ["client", "--connect", "127.0.0.1:%d" % port_of(server), "--mode", str(mode), "--user", "tool",
                "--text", "first", "--text", "second message", "--timeout", str(LIMIT)]
        if shared:
            args += ["--key-file", key_file(tmp_path)]
        process = await asyncio.create_subprocess_exec(zunq_tool, *args, stdout=asyncio.subprocess.PIPE,
                                                       stderr=asyncio.subprocess.PIPE)
        out, err = await asyncio.wait_for(process.communicate(), 3 * LIMIT)
    assert process.returncode == 0, err.decode()
    assert out.decode().splitlines() == ["<first>", "<second message>"]
    assert requests[0].text1 == "tool" and requests[0].mode == mode


# ---- Time limits, errors, kind 1 and the stream interface ----

def test_link_closed_is_what_asyncio_code_catches():
    assert issubclass(zunq.aio.LinkClosed, zunq.ZunqError) and issubclass(zunq.aio.LinkClosed, ConnectionError)
    error = zunq.aio.LinkClosed("why", zunq.Status.HEADER_REFUSED, zunq.HeaderFault.TYPE)
    assert (str(error), error.reason, error.status, error.fault) == ("why", "why", zunq.Status.HEADER_REFUSED,
                                                                     zunq.HeaderFault.TYPE)
    import pickle
    again = pickle.loads(pickle.dumps(error))
    assert (again.reason, again.status, again.fault) == ("why", zunq.Status.HEADER_REFUSED, zunq.HeaderFault.TYPE)


@pytest.mark.asyncio
async def test_a_shared_key_with_a_zero_first_byte_is_refused_at_the_call():
    zero_first = bytes(32)
    with pytest.raises(ValueError, match="first byte"):
        await zunq.aio.open_connection("127.0.0.1", 9, mode_word=1002, shared_key=zero_first)
    with pytest.raises(ValueError, match="first byte"):
        await zunq.aio.start_server(upper_echo, "127.0.0.1", 0, mode_word=1002, shared_key=zero_first)


@pytest.mark.asyncio
async def test_server_time_limits_close_and_log_silent_clients(caplog):
    caplog.set_level(logging.INFO, logger="zunq.aio")
    server = await zunq.aio.start_server(upper_echo, "127.0.0.1", 0, mode_word=1002, handshake_timeout=0.3,
                                         idle_timeout=0.3)
    async with server:
        reader, writer = await asyncio.open_connection("127.0.0.1", port_of(server))  # sends nothing
        assert await asyncio.wait_for(reader.read(), LIMIT) == b""
        writer.close()
        link = await zunq.aio.open_connection("127.0.0.1", port_of(server), mode_word=1002)
        await link.send("awake")
        assert (await asyncio.wait_for(link.receive(), LIMIT)).text == b"AWAKE"
        with pytest.raises(EOFError):  # then silent: the server ends the link
            await asyncio.wait_for(link.receive(), LIMIT)
        await link.close()
    messages = [record.getMessage() for record in caplog.records if record.name == "zunq.aio"]
    assert any("no connect request within 0.3 s (handshake_timeout)" in m for m in messages)
    assert any("idle_timeout" in m for m in messages)


@pytest.mark.asyncio
async def test_client_time_limits():
    # A listener whose accept queue is full drops further connection attempts.
    import socket
    full = socket.socket()
    full.bind(("127.0.0.1", 0))
    full.listen(0)
    waiting = []
    try:
        for _ in range(4):
            probe = socket.socket()
            probe.setblocking(False)
            probe.connect_ex(full.getsockname())
            waiting.append(probe)
        with pytest.raises(TimeoutError, match="connect_timeout"):
            await zunq.aio.open_connection(*full.getsockname(), mode_word=1000, connect_timeout=0.3)
    finally:
        for probe in waiting:
            probe.close()
        full.close()

    async def never_answers(reader, writer):
        await reader.read()  # until the client gives up
        writer.close()

    silent = await asyncio.start_server(never_answers, "127.0.0.1", 0)
    async with silent:
        with pytest.raises(zunq.aio.LinkClosed, match="handshake_timeout"):
            await zunq.aio.open_connection("127.0.0.1", port_of(silent), mode_word=1000, handshake_timeout=0.3)


@pytest.mark.asyncio
@pytest.mark.parametrize("mode", [1002, 1257])
async def test_wrong_key_or_mode_word_gives_the_hint_of_zunq_client(zunq_tool, tmp_path, mode):
    process, port = await start_tool(zunq_tool, "serve", "--listen", "127.0.0.1:0", "--mode", str(mode),
                                     "--threads", "1", "--key-file", key_file(tmp_path))
    try:
        wrong = bytes(pattern_key(99))
        with pytest.raises(zunq.aio.LinkClosed) as closed:
            await asyncio.wait_for(zunq.aio.open_connection("127.0.0.1", port, mode_word=mode, shared_key=wrong),
                                   LIMIT)
        assert "most likely a wrong key" in closed.value.reason
        other_mode = 1003 if mode != 1003 else 1002
        with pytest.raises(zunq.aio.LinkClosed) as closed:
            await asyncio.wait_for(zunq.aio.open_connection("127.0.0.1", port, mode_word=other_mode,
                                                            shared_key=SHARED), LIMIT)
        assert "ModeWord" in closed.value.reason or "wrong key" in closed.value.reason
    finally:
        await stop_tool(process)


@pytest.mark.asyncio
async def test_a_server_that_resets_at_once_gives_the_connection_limit_hint():
    import socket
    import struct

    async def reset(reader, writer):
        sock = writer.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        writer.transport.abort()

    server = await asyncio.start_server(reset, "127.0.0.1", 0)
    async with server:
        with pytest.raises(zunq.aio.LinkClosed) as closed:
            await asyncio.wait_for(zunq.aio.open_connection("127.0.0.1", port_of(server), mode_word=1000), LIMIT)
        assert "connection limit" in closed.value.reason or "closed the connection" in closed.value.reason


@pytest.mark.asyncio
async def test_refused_frames_and_a_cut_frame_close_the_link_with_the_reason():
    async def garbage_after_open(link):
        await link.receive()
        link._writer.write(b"\x77" * 16)
        await link._writer.drain()
        await link._reader.read()  # until the client has closed

    server = await zunq.aio.start_server(garbage_after_open, "127.0.0.1", 0, mode_word=1003)
    async with server:
        link = await zunq.aio.open_connection("127.0.0.1", port_of(server), mode_word=1003)
        await link.send("hello")
        with pytest.raises(zunq.aio.LinkClosed) as closed:
            await asyncio.wait_for(link.receive(), LIMIT)
        assert closed.value.status == zunq.Status.HEADER_REFUSED and "header refused" in closed.value.reason
        assert link.is_closing()
        await link.close()

    async def half_a_frame(link):
        await link.receive()
        packet = link.connection.send(zunq.Codec(), "x" * 100)
        link._writer.write(packet[:40])
        await link._writer.drain()

    server = await zunq.aio.start_server(half_a_frame, "127.0.0.1", 0, mode_word=1000)
    async with server:
        link = await zunq.aio.open_connection("127.0.0.1", port_of(server), mode_word=1000)
        await link.send("hello")
        with pytest.raises(zunq.aio.LinkClosed, match="inside a frame"):
            await asyncio.wait_for(link.receive(), LIMIT)
        await link.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("mode", [1001, 1257])
async def test_kind_1_sends_wait_for_the_answer_and_never_lose_the_link(zunq_tool, mode):
    process, port = await start_tool(zunq_tool, "serve", "--listen", "127.0.0.1:0", "--mode", str(mode),
                                     "--threads", "1", "--reply-prefix", "re: ")
    try:
        link = await asyncio.wait_for(zunq.aio.open_connection("127.0.0.1", port, mode_word=mode), LIMIT)
        await link.send("one")
        with pytest.raises(zunq.ZunqError) as refused:
            await link.send("not now", wait=False)
        assert refused.value.status == zunq.Status.WRONG_STATE
        await asyncio.wait_for(link.send("two"), LIMIT)  # waits for "re: one", kept for receive()
        await asyncio.wait_for(link.send("three"), LIMIT)
        got = [(await asyncio.wait_for(link.receive(), LIMIT)).text for _ in range(3)]
        assert got == [b"re: one", b"re: two", b"re: three"]

        # A send waiting while another task receives takes its turn from that task.
        receiver = asyncio.ensure_future(link.receive())
        await link.send("four")
        await asyncio.wait_for(link.send("five"), LIMIT)
        assert (await asyncio.wait_for(receiver, LIMIT)).text == b"re: four"
        assert (await asyncio.wait_for(link.receive(), LIMIT)).text == b"re: five"
        await link.close()
    finally:
        code, _, err = await stop_tool(process)
    assert code == 0, err


@pytest.mark.asyncio
async def test_stream_interface():
    server = await zunq.aio.start_server(upper_echo, "127.0.0.1", 0, mode_word=1258)
    async with server:
        link = await zunq.aio.open_connection("127.0.0.1", port_of(server), mode_word=1258)
        assert link.get_extra_info("peername")[1] == port_of(server)
        assert link.get_extra_info("sockname")[0] == "127.0.0.1"
        assert link.get_extra_info("mode_word") == 1258
        assert link.get_extra_info("no such thing", "default") == "default"
        assert not link.is_closing()
        link._writer.close()
        assert link.is_closing()
        await asyncio.wait_for(link.wait_closed(), LIMIT)
