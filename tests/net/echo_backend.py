#!/usr/bin/python3
"""A plain backend for zunq gateway: answers every text with the same text.

    echo_backend.py [--listen HOST:PORT] [--format json|length] [--proxy] [--never-read]
                    [--workers N] [--prefix TEXT] [--tls-cert PEM --tls-key PEM]

The first line on standard output is {"event":"listen","address":"HOST:PORT"}. Every open
and close event, and every PROXY header with --proxy, is printed as one JSON line, with
the link's message count on its close line. --never-read accepts and then reads nothing
(a backend that has stopped). --workers forks processes that share the port. --tls-cert
and --tls-key serve every link under TLS (for gateway --upstream-tls).
"""
import argparse
import asyncio
import json
import os
import socket
import ssl
import struct
import sys

SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"


def emit(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


async def read_proxy_header(reader):
    """The client address of a PROXY v2 header, as "ADDR:PORT", or None for LOCAL."""
    fixed = await reader.readexactly(16)
    if fixed[:12] != SIGNATURE:
        raise ValueError("no PROXY v2 header")
    block = await reader.readexactly(struct.unpack(">H", fixed[14:16])[0])
    if fixed[12] & 0x0F == 0:
        return None
    family = fixed[13] >> 4
    if family == 1:
        address, port = socket.inet_ntop(socket.AF_INET, block[0:4]), struct.unpack(">H", block[8:10])[0]
        return "%s:%d" % (address, port)
    address, port = socket.inet_ntop(socket.AF_INET6, block[0:16]), struct.unpack(">H", block[32:34])[0]
    return "[%s]:%d" % (address, port)


async def messages(reader, form):
    """Each message of the gateway as a dict: the open event, texts, the close event."""
    while True:
        if form == "json":
            line = await reader.readline()
            if not line:
                return
            yield json.loads(line)
        else:
            try:
                head = await reader.readexactly(4)
            except asyncio.IncompleteReadError:
                return
            body = await reader.readexactly(struct.unpack(">I", head)[0])
            yield {"bytes": body}


def answer(message, form, prefix, opened):
    if form == "length":
        if not opened:
            return None  # the open event, as JSON, in the first message
        return struct.pack(">I", len(prefix) + len(message["bytes"])) + prefix + message["bytes"]
    if "text" in message:
        return (json.dumps({"text": prefix.decode() + message["text"]}) + "\n").encode()
    if "text_hex" in message:
        return (json.dumps({"text_hex": (prefix + bytes.fromhex(message["text_hex"])).hex()}) + "\n").encode()
    return None


async def echo_lines(reader, writer):
    """The plain JSON-lines echo: every message line back as it came, read and written
    in chunks; the open and close events are read as JSON."""
    count = 0
    opened = None
    pending = b""
    while True:
        chunk = await reader.read(1 << 16)
        if not chunk:
            emit({"event": "close", "messages": count, "peer": opened and opened.get("peer")})
            return
        lines = (pending + chunk).split(b"\n")
        pending = lines.pop()
        out = []
        for line in lines:
            if line.startswith(b'{"event"'):
                event = json.loads(line)
                if event["event"] == "open":
                    opened = event
                    emit(event)
                    continue
                writer.write(b"".join(out))
                emit({"event": "close", "messages": count, "peer": opened and opened.get("peer"),
                      "said": event.get("reason")})
                return
            out.append(line + b"\n")
        count += len(out)
        writer.write(b"".join(out))
        await writer.drain()


async def serve_link(reader, writer, options):
    if options.format == "json" and not options.prefix and not options.proxy and not options.never_read:
        try:
            await echo_lines(reader, writer)
        except ConnectionError as error:
            emit({"event": "close", "error": str(error)})
        finally:
            writer.close()
        return
    count = 0
    opened = None
    try:
        if options.proxy:
            emit({"event": "proxy", "source": await read_proxy_header(reader)})
        if options.never_read:
            await asyncio.sleep(3600)
        async for message in messages(reader, options.format):
            if opened is None:
                opened = json.loads(message["bytes"]) if options.format == "length" else message
                emit(opened)
                continue
            if message.get("event") == "close":
                emit({"event": "close", "messages": count, "peer": opened.get("peer"), "said": message.get("reason")})
                return
            reply = answer(message, options.format, options.prefix.encode(), opened)
            if reply is not None:
                count += 1
                writer.write(reply)
                await writer.drain()
        emit({"event": "close", "messages": count, "peer": opened and opened.get("peer")})
    except (ConnectionError, asyncio.IncompleteReadError, ValueError) as error:
        emit({"event": "close", "messages": count, "error": str(error)})
    finally:
        writer.close()


async def orphan_watch(parent):
    """Ends the process when the one that started it is gone: a test that dies leaves
    no backend behind."""
    while os.getppid() == parent:
        await asyncio.sleep(0.5)
    os._exit(0)


def tls_context(options):
    if not options.tls_cert:
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.tls_cert, options.tls_key)
    return context


async def main_async(options, listener, parent):
    server = await asyncio.start_server(lambda r, w: serve_link(r, w, options), sock=listener, limit=1 << 20,
                                        ssl=tls_context(options))
    watch = asyncio.ensure_future(orphan_watch(parent))
    async with server:
        await server.serve_forever()
    watch.cancel()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", default="127.0.0.1:0")
    parser.add_argument("--format", choices=("json", "length"), default="json")
    parser.add_argument("--proxy", action="store_true")
    parser.add_argument("--never-read", action="store_true")
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("--prefix", default="")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    options = parser.parse_args()
    host, port = options.listen.rsplit(":", 1)
    listener = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host.strip("[]"), int(port)))
    listener.listen(1024)
    emit({"event": "listen", "address": "%s:%d" % (host, listener.getsockname()[1])})
    parent = os.getppid()
    for _ in range(options.workers - 1):
        if os.fork() == 0:
            parent = os.getppid()
            break
    try:
        asyncio.run(main_async(options, listener, parent))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
