import asyncio, sys
import zunq.aio

async def echo(link):
    # repr(): a peer's text never reaches the terminal raw.
    print("open:", repr(link.request.text1), link.peername, flush=True)
    async for message in link:
        await link.send(message.text)

async def main(port):
    server = await zunq.aio.start_server(echo, "127.0.0.1", port, mode_word=1002)
    print("listening on port", server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()

asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 7000))
