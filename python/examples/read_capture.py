import sys
import zunq

def messages(path, key):
    """Decodes every frame of a captured stream; a stretch that cannot be framed is skipped."""
    codec, reader = zunq.Codec(), zunq.FrameReader()
    with open(path, "rb") as capture:
        while chunk := capture.read(65536):
            while chunk:
                chunk = chunk[reader.feed(chunk):]
                yield from frames(codec, reader, key)
    if reader.buffered:
        print(f"{reader.buffered} bytes at the end are not a whole frame", file=sys.stderr)

def frames(codec, reader, key):
    while True:
        try:
            frame = reader.next_frame()
        except zunq.ZunqError as error:
            print(f"{error}: skipped {reader.resync()} bytes", file=sys.stderr)
            continue
        if frame is None:
            return
        yield codec.decode(key, frame)

if __name__ == "__main__":
    key = bytearray(open(sys.argv[2], "rb").read()) if len(sys.argv) > 2 else bytearray(32)
    for m in messages(sys.argv[1], key):
        print(f"type=0x{m.type:02x} mode={m.mode} {m.status.name} {m.body_fault or ''} {m.text[:60]!r}")
