import asyncio, sys
import zunq.aio

async def main(host, port):
    try:
        link = await zunq.aio.open_connection(host, port, mode_word=1002, connect_timeout=5, handshake_timeout=5)
    except zunq.aio.LinkClosed as error:  # a ZunqError and a ConnectionError
        sys.exit(f"the server ended the connect exchange: {error.reason}")
    except OSError as error:  # refused, unreachable, or TimeoutError after connect_timeout
        sys.exit(f"no connection: {error}")
    async with link:
        await link.send("hello")
        print((await asyncio.wait_for(link.receive(), 5)).text.decode(errors="replace"))

asyncio.run(main(sys.argv[1], int(sys.argv[2])))
