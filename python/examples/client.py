import asyncio, sys
import zunq.aio

async def main(host, port):
    link = await zunq.aio.open_connection(host, port, mode_word=1002)
    for text in ("hello", "how are you?"):
        await link.send(text)
        print((await link.receive()).text.decode(errors="replace"))
    await link.close()

asyncio.run(main(sys.argv[1], int(sys.argv[2])))
