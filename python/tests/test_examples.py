"""The examples of doc/python.md: each runs as its own program (the echo server and the
client on loopback, port 0; the capture reader on a capture this test writes), and the
page shows each file exactly."""
import random
import re
import subprocess
import sys
from pathlib import Path

import pytest

import zunq
from conftest import pattern_key

PYTHON_DIR = Path(__file__).resolve().parent.parent
EXAMPLES = PYTHON_DIR / "examples"
PAGE = PYTHON_DIR.parent / "doc" / "python.md"
LIMIT = 20


@pytest.mark.parametrize("name", ["client.py", "echo_server.py", "read_capture.py", "careful_client.py",
                                  "frames_of_file.py"])
def test_page_shows_the_example(name):
    assert (EXAMPLES / name).read_text() in PAGE.read_text(), "doc/python.md does not show python/examples/" + name


def test_echo_server_and_client():
    server = subprocess.Popen([sys.executable, str(EXAMPLES / "echo_server.py"), "0"], stdout=subprocess.PIPE,
                              text=True)
    try:
        line = server.stdout.readline()
        port = re.search(r"listening on port (\d+)", line).group(1)
        client = subprocess.run([sys.executable, str(EXAMPLES / "client.py"), "127.0.0.1", port],
                                capture_output=True, text=True, timeout=LIMIT)
        assert client.returncode == 0, client.stderr
        assert client.stdout.splitlines() == ["hello", "how are you?"]
        assert server.stdout.readline().startswith("open: ''")
    finally:
        server.terminate()
        server.wait(LIMIT)


def free_port():
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]  # closed again: nothing listens there


def test_careful_client(zunq_tool, tmp_path):
    server = subprocess.Popen([sys.executable, str(EXAMPLES / "echo_server.py"), "0"], stdout=subprocess.PIPE,
                              text=True)
    try:
        port = re.search(r"listening on port (\d+)", server.stdout.readline()).group(1)
        run = subprocess.run([sys.executable, str(EXAMPLES / "careful_client.py"), "127.0.0.1", port],
                             capture_output=True, text=True, timeout=LIMIT)
        assert (run.returncode, run.stdout) == (0, "hello\n"), run.stderr
    finally:
        server.terminate()
        server.wait(LIMIT)
    run = subprocess.run([sys.executable, str(EXAMPLES / "careful_client.py"), "127.0.0.1", str(free_port())],
                         capture_output=True, text=True, timeout=LIMIT)
    assert run.returncode == 1 and run.stderr.startswith("no connection:")
    # A server with a key file of its own: the default-key client is refused, and told why.
    key = tmp_path / "server.key"
    key.write_bytes(bytes(pattern_key(8)))
    key.chmod(0o600)
    serve = subprocess.Popen([zunq_tool, "serve", "--listen", "127.0.0.1:0", "--mode", "1002", "--threads", "1",
                              "--key-file", str(key)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        port = re.search(r"address=\S+:(\d+)", serve.stdout.readline()).group(1)
        run = subprocess.run([sys.executable, str(EXAMPLES / "careful_client.py"), "127.0.0.1", port],
                             capture_output=True, text=True, timeout=LIMIT)
        assert run.returncode == 1 and "most likely a wrong key" in run.stderr, run.stderr
    finally:
        serve.terminate()
        serve.communicate(timeout=LIMIT)


def test_frames_of_file(tmp_path):
    codec, key = zunq.Codec(), pattern_key(5)
    packets = [bytearray(codec.encode(1003, 0, zunq.MSG_TEXT, key, b"line %d " % i * 9)) for i in range(5)]
    packets[2][30] ^= 0x10  # a body that its checksum refuses
    stream = tmp_path / "stream.bin"
    stream.write_bytes(b"".join(packets))
    key_file = tmp_path / "link.key"
    key_file.write_bytes(pattern_key(5))
    run = subprocess.run([sys.executable, str(EXAMPLES / "frames_of_file.py"), str(stream), str(key_file)],
                         capture_output=True, text=True, timeout=LIMIT)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert len(lines) == 4 and all(line.startswith("OK type=0x03 b'line ") for line in lines)
    assert run.stderr == "refused: BODY_REFUSED (checksum)\n"


def test_capture_reader(tmp_path):
    """A client's stream after the exchange under cipher kind 2 (the key block stays as
    the exchange left it), with a stretch of noise in the middle."""
    codec, rng = zunq.Codec(), random.Random(7)
    shared = bytes(pattern_key(3))
    client, server = zunq.Connection.client(1002, shared), zunq.Connection.server(1002, shared)
    to_server, to_client = zunq.FrameReader(), zunq.FrameReader()
    to_server.feed(client.send_request(codec, zunq.ConnectRequest()))
    server.receive(codec, to_server)
    to_client.feed(server.send_reply(codec, zunq.ConnectReply()))
    client.receive(codec, to_client)
    key = client.key_block
    texts = [("message %d" % i).encode() * rng.randint(1, 60) for i in range(6)]
    packets = [client.send(codec, text) for text in texts]
    capture = tmp_path / "client-to-server.bin"
    capture.write_bytes(b"".join(packets[:3]) + b"\xee" * 40 + b"".join(packets[3:]))
    key_file = tmp_path / "link.key"
    key_file.write_bytes(key)

    result = subprocess.run([sys.executable, str(EXAMPLES / "read_capture.py"), str(capture), str(key_file)],
                            capture_output=True, text=True, timeout=LIMIT)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 6 and all(" OK " in line and "type=0x03 mode=1002" in line for line in lines)
    assert "skipped 40 bytes" in result.stderr


def test_readme_quick_start():
    """The README's first Python snippet runs as it stands."""
    readme = (PYTHON_DIR.parent / "README.md").read_text()
    section = readme[readme.index("### Python"):]
    snippet = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    result = subprocess.run([sys.executable, "-c", snippet], capture_output=True, text=True, timeout=LIMIT)
    assert result.returncode == 0, result.stderr
    assert "hello" in result.stdout
