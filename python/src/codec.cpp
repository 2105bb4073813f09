// zunq.Codec, zunq.Decoded, zunq.FrameReader and the free functions of the wire format.
#include "codec.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace zunq_python {
namespace {

// zunq.Decoded, what Codec.decode reports: a struct sequence (a named tuple), the
// cheapest object with named fields to make once per message.
PyTypeObject* decodedType = nullptr;
// Created once in BindCodecType and lent to each encode call that gives no text, so such a call
// makes no new object.
PyObject* emptyBytes = nullptr;  // the default text

PyStructSequence_Field decodedFields[] = {
    {"status", "a Status"},
    {"consumed", "the frame length once the header has passed, else 0"},
    {"text", "the payload (text types) or the printed connect text (connect types); b'' unless OK"},
    {"mode", "connect messages: the sender's ModeWord; others: the header's"},
    {"mask", "the header's mask, once 16 bytes are there"},
    {"type", "the header's message type, once 16 bytes are there"},
    {"body_fault", "BODY_REFUSED: a BodyFault; else None"},
    {"header_fault", "HEADER_REFUSED: a HeaderFault; else None"},
    {nullptr, nullptr},
};
// The 8 is the number of fields visible to tuple access and has to match the entries of
// decodedFields before the null terminator. A new field needs a change here, in the table and in
// MakeDecoded.
PyStructSequence_Desc decodedDesc = {"zunq.Decoded", "What Codec.decode found at the front of the data.",
                                     decodedFields, 8};

// The values are listed in the order of decodedFields, since a struct sequence is filled by
// position. release() gives up each reference, so StructSequence has to take it over.
py::object MakeDecoded(const zunq::DecodeResult& r, std::span<const char> text) {
  // The text area is reused between messages. Delivering zero bytes unless the status is Ok keeps
  // leftovers of an earlier message out of the result.
  const std::size_t delivered = r.status == zunq::Status::Ok ? r.textSize : 0;
  return StructSequence(decodedType, {
      StatusObject(r.status).release().ptr(),
      PyLong_FromSize_t(r.consumed),
      PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(delivered)),
      PyLong_FromLong(r.modeWord),
      PyLong_FromUnsignedLong(r.mask),
      PyLong_FromLong(r.type),
      FaultObject(r.bodyFault).release().ptr(),
      FaultObject(r.headerFault).release().ptr(),
  });
}

// Codec.decode(strict=True): a refused header or body as a ZunqError.
void RaiseRefusal(const zunq::DecodeResult& r) {
  // Only these two statuses raise. For any other one, such as a frame that is still incomplete,
  // the function returns and strict mode hands back a Decoded like the default mode.
  if (r.status == zunq::Status::HeaderRefused)
    RaiseError(r.status, FaultObject(r.headerFault), "header refused (" + std::string(zunq::ToString(r.headerFault)) + ")");
  if (r.status == zunq::Status::BodyRefused)
    RaiseError(r.status, FaultObject(r.bodyFault), "body refused (" + std::string(zunq::ToString(r.bodyFault)) + ")");
}

// The span borrows from buffer. The callers below pass a temporary Buffer, which lives until the
// end of the full expression, so the span may be used inside that one call but must not be kept.
std::span<const std::uint8_t> BytesOf(const Buffer& buffer) { return buffer.bytes(); }

void BindFreeFunctions(py::module_& m) {
  m.def(
      "mode_word",
      [](int cipherKind, bool compressed) {
        // Checked before ModeWord is asked, so that a wrong kind becomes a ValueError naming the
        // range and .value() is not reached. Example: kind 1 with compression gives 1000 + 1 + 256
        // = 1257.
        if (cipherKind < 0 || cipherKind > 4) throw py::value_error("cipher_kind must be in 0..4");
        return zunq::ModeWord(cipherKind, compressed).value();
      },
      py::arg("cipher_kind"), py::arg("compressed") = false,
      "The ModeWord 1000 + cipher_kind + 256 * compressed.");
  m.def("cipher_kind_of", &zunq::CipherKindOf, py::arg("mode_word"));
  m.def("compressed_of", &zunq::CompressedOf, py::arg("mode_word"));
  m.def("is_standard_mode_word", &zunq::IsStandardModeWord, py::arg("mode_word"),
        "Whether mode_word is one of the eight a sender uses (1000-1003, 1256-1259).");
  m.def("max_text_size", &zunq::MaxTextSize, py::arg("mode_word"),
        "Longest text a receiver accepts under mode_word (8182 under cipher kind 1, else 8190).");
  m.def(
      "packet_room",
      [](int modeWord, Arg<IntLike> type, std::size_t textSize) {
        return zunq::Codec::PacketRoom(modeWord, ByteValue(type, "msg_type"), textSize);
      },
      py::arg("mode_word"), py::arg("msg_type"), py::arg("text_size"), "Packet bytes an encode of this message needs.");
  m.def(
      "crc16", [](Arg<BytesLike> data) { return zunq::Crc16(BytesOf(Buffer(data, false, "data"))); }, py::arg("data"),
      "CRC-16/XMODEM, the checksum of header and body.");
  m.def(
      "check_header",
      [](Arg<BytesLike> data) { return FaultObject(zunq::CheckHeader(BytesOf(Buffer(data, false, "data")))); },
      py::arg("data"),
      "The first receiver's rule the 16-byte header at the front of data breaks (a HeaderFault), or None.");
  m.def(
      "frame_length", [](Arg<BytesLike> data) { return zunq::FrameLength(BytesOf(Buffer(data, false, "data"))); },
      py::arg("data"), "Bytes of the frame whose header starts data (0 below 16 bytes); the header is not checked.");
  m.def(
      "default_key_block", [] { return KeyObject(zunq::DefaultKeyBlock()); },
      "The built-in key block of the default-key exchange (a build setting), working form.");
  m.def(
      "to_working_form", [](Arg<BytesLike> key) { return KeyObject(zunq::ToWorkingForm(zunq::StoredKeyBlock{KeyValue(key, "key")})); },
      py::arg("key"), "A key block in stored form, turned into working form.");
  m.def(
      "to_stored_form", [](Arg<BytesLike> key) { return KeyObject(zunq::ToStoredForm(zunq::WorkingKeyBlock{KeyValue(key, "key")})); },
      py::arg("key"), "A key block in working form, turned into stored form.");
}

void BindConstants(py::module_& m) {
  // The constants are read from the C++ library, not retyped, so the Python values follow a change
  // there at the next build.
  m.attr("MSG_CONNECT") = zunq::kMsgConnect;
  m.attr("MSG_EMPTY") = zunq::kMsgEmpty;
  m.attr("MSG_TEXT") = zunq::kMsgText;
  m.attr("MSG_CONNECT_REPLY") = zunq::kMsgConnectReply;
  m.attr("MSG_EMPTY_REPLY") = zunq::kMsgEmptyReply;
  m.attr("MSG_TEXT_REPLY") = zunq::kMsgTextReply;
  m.attr("HEADER_BYTES") = zunq::kHeaderSize;
  // The size of the key array, taken from its type at compile time without making a key.
  m.attr("KEY_BLOCK_BYTES") = std::tuple_size_v<zunq::KeyBytes>;
  m.attr("MAX_PACKET") = zunq::kMaxPacket;
  m.attr("TEXT_CAPACITY") = zunq::kTextCapacity;
  m.attr("MAX_ACCEPTED_FRAME") = zunq::kMaxAcceptedFrame;
  m.attr("MAX_CLAIMED_FRAME") = zunq::kMaxClaimedFrame;
  m.attr("FRAME_READER_CAPACITY") = zunq::FrameReader::kCapacity;
}

void BindDecoded(py::module_& m) {
  // The static pointer keeps the reference that NewType returns, and the module attribute adds one
  // of its own. MakeDecoded therefore still works if a script deletes or rebinds zunq.Decoded.
  decodedType = PyStructSequence_NewType(&decodedDesc);
  if (decodedType == nullptr) throw py::error_already_set();
  m.attr("Decoded") = py::handle(reinterpret_cast<PyObject*>(decodedType));  // kept for the process's life
}

// ---- zunq.Codec: a type of its own, with its two calls parsed by hand. pybind11's
// generic dispatch would cost more per message than the 64-byte round trip itself. ----

struct CodecObject {
  // The head has to come first: the interpreter sees a PyObject*, and the casts to CodecObject*
  // rely on both having the same address. codec is an owning raw pointer because tp_alloc runs no
  // C++ constructor; CodecNew sets it and CodecDealloc deletes it.
  PyObject_HEAD
  PyCodec* codec;
};
PyTypeObject* codecType = nullptr;

// Runs a call's body, turning C++ exceptions into the Python error they stand for.
template <typename Body>
PyObject* Guarded(Body&& body) noexcept {
  // The callers are noexcept functions entered from the C interpreter, so an exception that got
  // past here would end the process. The handlers for pybind11's exceptions stand before the one
  // for std::exception, their base, which would otherwise turn a TypeError into a RuntimeError. A
  // null return goes together with a Python error that has been set.
  try {
    // release() passes the one reference on to the interpreter; without it the object's destructor
    // would drop the reference and the caller would get a dead object.
    return body().release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// The arguments of a METH_FASTCALL | METH_KEYWORDS call, by position or name; the
// first `required` must be given, the rest keep what `out` holds.
template <std::size_t N>
void TakeArguments(const char* function, const std::array<const char*, N>& names, std::size_t required,
                   PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::array<PyObject*, N>& out) {
  // In this calling convention args holds the positional values first and the keyword values right
  // after them, with the keyword names in kwnames. What lands in out are borrowed references, good
  // for the length of the call.
  const std::size_t positional = static_cast<std::size_t>(nargs);
  if (positional > N) throw py::type_error(std::string(function) + "() takes at most " + std::to_string(N) + " arguments");
  // Tracked apart from out because out arrives with defaults in it, so a non-null entry does not
  // show that the caller gave the argument.
  std::array<bool, N> given{};
  for (std::size_t i = 0; i < positional; ++i) out[i] = args[i], given[i] = true;
  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    const char* const name = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, k));
    if (name == nullptr) throw py::error_already_set();
    std::size_t i = 0;
    while (i < N && std::strcmp(names[i], name) != 0) ++i;
    if (i == N) throw py::type_error(std::string(function) + "() got an unexpected keyword argument '" + name + "'");
    if (given[i]) throw py::type_error(std::string(function) + "() got multiple values for argument '" + name + "'");
    // Example: encode(m, 0, t, key, text="hi") has positional = 4 and one name, so k = 0 reads
    // args[4], and the name search puts it into out[4].
    out[i] = args[positional + static_cast<std::size_t>(k)], given[i] = true;
  }
  // Runs after positions and names are both in, so a required argument may come either way; the
  // first one missing in signature order is reported.
  for (std::size_t i = 0; i < required; ++i)
    if (!given[i]) throw py::type_error(std::string(function) + "() missing required argument '" + names[i] + "'");
}

PyObject* CodecEncode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return Guarded([&] {
    static const std::array<const char*, 5> names = {"mode_word", "mask", "msg_type", "key", "text"};
    // The four nulls are placeholders: TakeArguments is told that four arguments are required and
    // throws unless each was given, so Encode does not see a null.
    std::array<PyObject*, 5> a = {nullptr, nullptr, nullptr, nullptr, emptyBytes};
    TakeArguments("encode", names, 4, args, nargs, kwnames, a);
    return py::object(reinterpret_cast<CodecObject*>(self)->codec->Encode(a[0], a[1], a[2], a[3], a[4]));
  });
}

PyObject* CodecDecode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return Guarded([&] {
    static const std::array<const char*, 3> names = {"key", "data", "strict"};
    std::array<PyObject*, 3> a = {nullptr, nullptr, Py_False};
    TakeArguments("decode", names, 2, args, nargs, kwnames, a);
    // Any object can serve as strict, and its __bool__ may raise, which gives -1 with the error
    // already set. Settling this before Decode means that such a failure leaves the key as it was.
    const int strict = PyObject_IsTrue(a[2]);
    if (strict < 0) throw py::error_already_set();
    return reinterpret_cast<CodecObject*>(self)->codec->Decode(a[0], a[1], strict != 0);
  });
}

// Both functions have the four-parameter signature that the FASTCALL and KEYWORDS flags announce,
// while the table stores a PyCFunction. The flags make the interpreter call them with the right
// parameters, so flags and signature have to change together; the step through void (*)() keeps
// the compiler from warning about the cast.
PyMethodDef codecMethods[] = {
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(CodecEncode)),
     METH_FASTCALL | METH_KEYWORDS,
     "encode(mode_word: int, mask: int, msg_type: int, key: bytearray, "
     "text: str | bytes | bytearray | memoryview = b'') -> bytes\n\n"
     "One message -> one packet, as ZUNQ_Encode makes it. key (bytearray, 32 bytes, stored form) changes in "
     "place as under ZUNQ_Encode. text is str (UTF-8) or bytes-like: the payload, or the \"CONNECT|...\" / "
     "\"CONNRSP|...\" text of a connect message. Raises ValueError for a mode_word that no receiver "
     "accepts (one of 1000-1004, 1256-1260 is needed), and ZunqError for BAD_TYPE, TOO_LONG and NO_RANDOM."},
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(CodecDecode)),
     METH_FASTCALL | METH_KEYWORDS,
     "decode(key: bytearray, data: bytes | bytearray | memoryview, strict: bool = False) -> Decoded\n\n"
     "Frames and decodes the front of data as ZUNQ_Decode does. data stay as they were; key (bytearray) "
     "changes in place. By default it never raises for what a peer sent: the status says what was found. "
     "strict=True raises ZunqError (with .status and .fault) for a refused header or body instead; the key "
     "has changed as it would have without strict."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* CodecNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, "Codec() takes no arguments");
    return nullptr;
  }
  // tp_alloc returns zeroed memory, so codec is null until the next step succeeds. If that
  // allocation fails, Py_DECREF runs CodecDealloc, where deleting a null pointer does nothing.
  PyObject* const self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  try {
    reinterpret_cast<CodecObject*>(self)->codec = new PyCodec();
  } catch (const std::bad_alloc&) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return self;
}

void CodecDealloc(PyObject* self) noexcept {
  // The type is read first because self is gone after tp_free. An instance of a heap type holds a
  // reference to its type, which is given back last, as tp_free is still reached through it.
  PyTypeObject* const type = Py_TYPE(self);
  delete reinterpret_cast<CodecObject*>(self)->codec;
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot codecSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(CodecNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(CodecDealloc)},
    {Py_tp_methods, codecMethods},
    {Py_tp_doc, const_cast<char*>("Codec()\n\nA codec context: the compressor's dictionary, the work areas and a "
                                  "random pool of its own. Make one per thread; calls on one Codec from two "
                                  "threads at once raise RuntimeError.")},
    {0, nullptr},
};
// Without Py_TPFLAGS_BASETYPE, Python code cannot derive from Codec, so the object layout is
// exactly CodecObject.
PyType_Spec codecSpec = {"zunq.Codec", sizeof(CodecObject), 0, Py_TPFLAGS_DEFAULT, codecSlots};

void BindCodecType(py::module_& m) {
  emptyBytes = PyBytes_FromStringAndSize(nullptr, 0);
  codecType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&codecSpec));
  // One check serves both creations: if either failed, its Python error is pending and is thrown
  // on, and the import fails.
  if (codecType == nullptr || emptyBytes == nullptr) throw py::error_already_set();
  m.attr("Codec") = py::handle(reinterpret_cast<PyObject*>(codecType));  // kept for the process's life
}

}  // namespace

// The cases have no break because each RaiseError call is relied on to throw. A bad mode word is
// reported as a plain ValueError, a wrong argument, while the other statuses go through RaiseError
// with no fault attached.
void RaiseEncodeError(zunq::Status status) {
  switch (status) {
    case zunq::Status::BadType: RaiseError(status, py::none(), "message type not sent");
    case zunq::Status::TooLong: RaiseError(status, py::none(), "message too long for any receiver");
    case zunq::Status::NoRandom: RaiseError(status, py::none(), "the system's random source failed");
    case zunq::Status::BadModeWord:
      throw py::value_error("mode_word is not one that receivers accept (1000-1004, 1256-1260)");
    default: RaiseError(status, py::none(), std::string(zunq::ToString(status)));
  }
}

// packet is the whole work area, of which only the first result.size bytes belong to this message.
// The status is looked at first, so the size is used only after a successful encode.
py::bytes PacketBytes(const zunq::EncodeResult& result, std::span<const std::uint8_t> packet) {
  if (result.status != zunq::Status::Ok) RaiseEncodeError(result.status);
  return py::bytes(reinterpret_cast<const char*>(packet.data()), result.size);
}

// The work areas are allocated once for each codec and reused by its calls, which is why Encode
// and Decode need the busy_ guard.
PyCodec::PyCodec() : areas_(std::make_unique<Areas>()) {}

// The type check has to come before the cast, which checks nothing itself. The reference points
// into the Python object, so the caller must keep that object alive while using it.
PyCodec& CodecOf(py::handle object) {
  if (!PyObject_TypeCheck(object.ptr(), codecType)) throw py::type_error("codec must be a zunq.Codec");
  return *reinterpret_cast<CodecObject*>(object.ptr())->codec;
}

py::bytes PyCodec::Encode(py::handle mode, py::handle mask, py::handle type, py::handle key, py::handle text) {
  // The arguments are converted before the guard is taken and the key loaded, so a conversion that
  // throws leaves the caller's key unchanged.
  const int modeWord = Int32Value(mode, "mode_word");
  const std::uint32_t maskWord = MaskValue(mask);
  const std::uint8_t msgType = ByteValue(type, "msg_type");
  const KeyArgument keyArgument(key);
  const TextArgument textArgument(text);
  // The interpreter lock alone does not keep a second thread out, as WithoutGilAbove can let go of
  // it during the encode. The guard covers codec_ and areas_ until the result has been copied out.
  const Exclusive guard(busy_, "Codec");
  // The codec works on this local copy, so the code that may run without the interpreter lock does
  // not touch the key's Python object. Store writes the copy back once the lock is held again.
  zunq::KeyBlock block = keyArgument.Load();
  const std::string_view body = textArgument.text();
  const zunq::EncodeResult result = WithoutGilAbove(body.size(), [&] {
    return codec_.Encode(modeWord, maskWord, msgType, block, body, areas_->packet);
  });
  // Comes before PacketBytes, which throws on a failed encode: the caller's key takes the state
  // the codec left in either case.
  keyArgument.Store(block);
  return PacketBytes(result, areas_->packet);
}

py::object PyCodec::Decode(py::handle key, py::handle data, bool strict) {
  const KeyArgument keyArgument(key);
  const Buffer received(data, false, "data");
  const Exclusive guard(busy_, "Codec");
  // Only the front frame is copied: the header says how long it is.
  const std::span<const std::uint8_t> all = received.bytes();
  // FrameLength needs a full header, so shorter input is copied whole. Otherwise the smaller
  // length wins: 100 bytes with a 40-byte frame in front give 40, while a header that claims 300
  // gives the 100 there are. The received area must have room for the longest length FrameLength
  // can return.
  const std::size_t copied = all.size() < zunq::kHeaderSize ? all.size() : std::min(all.size(), zunq::FrameLength(all));
  std::memcpy(areas_->received.data(), all.data(), copied);
  zunq::KeyBlock block = keyArgument.Load();
  const zunq::DecodeResult result = WithoutGilAbove(copied, [&] {
    // Only the bytes just copied are passed on, so what a longer earlier frame left further back
    // in the area is not decoded. Decoding the copy is also what leaves the caller's data as they
    // were.
    return codec_.Decode(block, std::span(areas_->received).first(copied), areas_->text);
  });
  // Done before RaiseRefusal can throw, so that strict changes how a refusal is reported but not
  // what happens to the key.
  keyArgument.Store(block);
  if (strict) RaiseRefusal(result);
  return MakeDecoded(result, areas_->text);
}

std::size_t PyFrameReader::Feed(Arg<BytesLike> data) {
  // The argument is turned into bytes before the guard is taken, so a wrong type raises without
  // the reader being marked busy.
  const Buffer bytes(data, false, "data");
  const Exclusive guard(busy_, "FrameReader");
  return reader_.Append(bytes.bytes());
}

py::object PyFrameReader::NextFrame() {
  const Exclusive guard(busy_, "FrameReader");
  const zunq::FrameReader::Frame frame = reader_.NextFrame();
  // Three outcomes: a whole frame is copied into a new bytes object, a refused header raises, and
  // any other status becomes None, which __next__ takes as the end of the frames ready now.
  switch (frame.status) {
    case zunq::Status::Ok:
      return py::bytes(reinterpret_cast<const char*>(frame.bytes.data()), frame.bytes.size());
    case zunq::Status::HeaderRefused:
      RaiseError(frame.status, FaultObject(frame.headerFault),
                 "header refused (" + std::string(zunq::ToString(frame.headerFault)) + "): the stream cannot be framed");
    default: return py::none();
  }
}

std::size_t PyFrameReader::Resync() {
  const Exclusive guard(busy_, "FrameReader");
  return reader_.Resync();
}

py::bytes PyFrameReader::Peek() {
  const Exclusive guard(busy_, "FrameReader");
  // The span looks into the reader's own memory, which a later feed or next_frame may change. The
  // bytes object is a copy, made while the guard is still held.
  const std::span<const std::uint8_t> pending = reader_.pending();
  return py::bytes(reinterpret_cast<const char*>(pending.data()), pending.size());
}

void BindCodec(py::module_& m) {
  // Runs once, when the module is set up. BindDecoded and BindCodecType fill the static pointers
  // that decode, encode and CodecOf use without a null check, so both have to finish before a
  // Codec can be made.
  BindConstants(m);
  BindFreeFunctions(m);
  BindDecoded(m);
  BindCodecType(m);

  py::class_<PyFrameReader>(m, "FrameReader",
                            "One stream's receive side: feed what the socket gave, take whole frames. Holds at "
                            "most FRAME_READER_CAPACITY bytes. Iterating it (for frame in reader) yields the "
                            "frames ready now, as next_frame() returns them, and stops when more bytes are "
                            "needed; feed more and iterate again.")
      .def(py::init<>())
      .def("feed", &PyFrameReader::Feed, py::arg("data"),
           "Copies as much of data as fits; returns how many bytes were taken. Take frames, then feed the rest.")
      .def("next_frame", &PyFrameReader::NextFrame,
           "The next whole frame (bytes), its header checked, or None while more bytes are needed. Raises "
           "ZunqError(HEADER_REFUSED) once the stream cannot be framed, and on every later call until resync().")
      .def("__iter__", [](py::object self) { return self; })
      .def(
          "__next__",
          [](PyFrameReader& reader) {
            // A refused header raises ZunqError out of the for loop here and does not end it
            // quietly. Since __iter__ returns the reader itself, a new loop after more feeding
            // goes on where the last one stopped.
            py::object frame = reader.NextFrame();
            if (frame.is_none()) throw py::stop_iteration();
            return frame;
          },
          "The next whole frame, as next_frame(); StopIteration while more bytes are needed.")
      .def("resync", &PyFrameReader::Resync,
           "Skips to the next offset whose header passes the check and clears broken; returns the bytes skipped.")
      .def("peek", &PyFrameReader::Peek, "The bytes received and not yet taken.")
      .def_property_readonly("buffered", &PyFrameReader::buffered, "Bytes received and not yet taken.")
      .def_property_readonly("broken", &PyFrameReader::broken, "True after a refused header, until resync().");
}

}  // namespace zunq_python
