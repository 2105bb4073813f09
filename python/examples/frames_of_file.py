import sys
import zunq

def main(path, key_path):
    codec, key = zunq.Codec(), bytearray(open(key_path, "rb").read())
    with open(path, "rb") as stream:
        for frame in zunq.read_frames(stream):  # bounded memory, whatever the file's size
            try:
                message = codec.decode(key, frame, strict=True)
            except zunq.ZunqError as error:  # a refused body: .status and .fault say why
                print(f"refused: {error.status} ({error.fault})", file=sys.stderr)
                continue
            print(f"{message.status} type=0x{message.type:02x} {message.text[:60]!r}")

main(sys.argv[1], sys.argv[2])
