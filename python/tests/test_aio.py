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
