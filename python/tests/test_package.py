"""The package's shape: the names that scripts import, stubs that match the extension,
and py.typed."""
import ast
import enum
import inspect
from pathlib import Path

import pytest

import zunq
import zunq._zunq
import zunq.aio

PACKAGE = Path(zunq.__file__).parent


def stub_names():
    """Top-level names of _zunq.pyi, and each class's member names."""
    tree = ast.parse((PACKAGE / "_zunq.pyi").read_text())
    names, members = set(), {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        if isinstance(node, ast.ClassDef):
            members[node.name] = {n.name if isinstance(n, ast.FunctionDef) else n.target.id
                                  for n in node.body if isinstance(n, (ast.FunctionDef, ast.AnnAssign))}
    return names, members


def test_stubs_match_the_extension():
    names, members = stub_names()
    runtime = {name for name in dir(zunq._zunq) if not name.startswith("_")} | {"__version__"}
    assert names - {"_BytesLike", "_Text", "_RecordText"} == runtime
    for cls, declared in members.items():
        actual = {name for name, _ in inspect.getmembers(getattr(zunq._zunq, cls))
                  if not name.startswith("_") or name == "__init__"}
        if "__init__" not in declared:
            actual.discard("__init__")
        # The protocols that a stub declares (__iter__, __next__) must be there.
        actual |= {name for name in declared
                   if name.startswith("__") and name in vars(getattr(zunq._zunq, cls))}
        if cls in ("Decoded", "Message"):  # struct sequences: what tuples have besides its fields
            actual -= set(dir(tuple)) | {"n_fields", "n_sequence_fields", "n_unnamed_fields"}
        assert declared == actual, cls


def test_typed_package():
    assert (PACKAGE / "py.typed").is_file()
    assert (PACKAGE / "_zunq.pyi").is_file()


def test_public_names():
    for name in zunq.__all__:
        assert hasattr(zunq, name), name
    for name in ("MSG_CONNECT", "MSG_EMPTY", "MSG_TEXT", "MSG_CONNECT_REPLY", "MSG_EMPTY_REPLY", "MSG_TEXT_REPLY",
                 "mode_word", "Status", "ZunqError", "Codec", "Decoded", "FrameReader", "ConnectRequest",
                 "ConnectReply", "Connection", "Message", "State"):
        assert name in zunq.__all__, name
    assert issubclass(zunq.Status, enum.IntEnum)
    assert issubclass(zunq.ZunqError, Exception)
    for name in ("open_connection", "start_server", "Link"):
        assert name in zunq.aio.__all__
    for name in ("send", "receive", "close", "__aiter__", "__anext__"):
        assert callable(getattr(zunq.aio.Link, name))
    assert zunq.__version__.count(".") == 2


def test_record_defaults():
    request = zunq.ConnectRequest()
    assert (request.text1, request.module_name, request.number4, request.text8, request.mode) == ("", "", 0, "", 0)
    reply = zunq.ConnectReply()
    assert (reply.number1, reply.letter2, reply.text6, reply.key_block, reply.mode) == (0, " ", "", bytes(32), 0)
    assert zunq.ConnectRequest(text1="a", number5=3) == zunq.ConnectRequest(text1="a", number5=3)
    assert zunq.ConnectRequest(text1="a") != zunq.ConnectRequest(text1="b")


def test_pip_route_names_what_an_interpreter_lacks(tmp_path):
    """The offline pip route with an interpreter that sees no wheel (a plain venv) and
    no compiler stops in one line that names both and the fix, before any build."""
    import os
    import subprocess
    import sys
    source = Path(__file__).resolve().parents[1]
    if not (source / "setup.py").is_file():
        pytest.skip("no source tree beside the tests")
    venv = tmp_path / "plain"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_") and k != "PYTHONPATH"}
    env.update(PIP_CONFIG_FILE=os.devnull, PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1",
               PIP_NO_CACHE_DIR="1", CXX=str(tmp_path / "no-such-compiler"))
    lacks_wheel = subprocess.run(
        [python, "-c", "import importlib.util, setuptools, re, sys; sys.exit(importlib.util.find_spec('wheel') "
                       "is None and tuple(map(int, re.findall(r'\\d+', setuptools.__version__)[:2])) < (70, 1))"],
        env=env).returncode == 1
    run = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", str(source)],
                         env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert run.returncode != 0
    lines = [line.strip() for line in (run.stdout + run.stderr).splitlines() if "zunq: cannot build" in line]
    assert len(lines) == 1, run.stdout + run.stderr
    assert "a C++20 compiler" in lines[0] and "pip install wheel pybind11" in lines[0]
    assert "--system-site-packages" in lines[0]
    assert ("wheel," in lines[0] or "missing wheel" in lines[0]) == lacks_wheel
    assert "bdist_wheel" not in run.stdout + run.stderr


def test_enum_stubs_match_the_members_the_extension_gives():
    """_types.pyi spells out for type checkers the members that the runtime takes from
    the extension; both must agree."""
    tree = ast.parse((PACKAGE / "_types.pyi").read_text())
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and node.name in ("Status", "State", "BodyFault", "HeaderFault"):
            declared = [(n.targets[0].id, ast.literal_eval(n.value)) for n in node.body if isinstance(n, ast.Assign)]
            runtime = [(m.name, m.value if isinstance(m.value, str) else int(m)) for m in getattr(zunq, node.name)]
            assert declared == runtime, node.name
