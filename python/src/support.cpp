#include "support.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace zunq_python {
namespace {

// Members of the Python enums by their C++ value, and the exception class. They live as
// long as the process: the extension is never unloaded, and dropping them at exit would
// touch objects after the interpreter has gone.
struct Types {
  std::array<PyObject*, 14> statuses{};
  std::array<PyObject*, 3> states{};
  std::array<PyObject*, 7> bodyFaults{};     // [0] None
  std::array<PyObject*, 10> headerFaults{};  // [0] None
  PyObject* error = nullptr;
};
Types types;
// zunq._types lists the enumerators in this order; a new one there needs its name here.
static_assert(static_cast<std::size_t>(zunq::Status::Overlapping) + 1 == std::tuple_size_v<decltype(types.statuses)>);
static_assert(static_cast<std::size_t>(zunq::BodyFault::NoCipher) + 1 == std::tuple_size_v<decltype(types.bodyFaults)>);
static_assert(static_cast<std::size_t>(zunq::HeaderFault::CipherKind) + 1 ==
              std::tuple_size_v<decltype(types.headerFaults)>);

template <std::size_t N>
void LoadMembers(py::handle enumType, std::array<PyObject*, N>& members, std::size_t first,
                 std::initializer_list<const char*> names) {
  std::size_t i = first;
  for (const char* name : names) members[i++] = py::object(enumType.attr(name)).release().ptr();
}

py::object Member(PyObject* object) { return py::reinterpret_borrow<py::object>(object); }

}  // namespace

void LoadTypes() {
  const py::module_ module = py::module_::import("zunq._types");
  LoadMembers(module.attr("Status"), types.statuses, 0,
              {"OK", "NEED_HEADER", "INCOMPLETE", "HEADER_REFUSED", "BODY_REFUSED", "UNHANDLED", "BAD_TYPE",
               "TOO_LONG", "AREA_TOO_SMALL", "NO_RANDOM", "OUT_OF_STEP", "WRONG_STATE", "MOVED_FROM", "OVERLAPPING"});
  LoadMembers(module.attr("State"), types.states, 0, {"OPENING", "OPEN", "PARTED"});
  types.bodyFaults[0] = Py_None;
  LoadMembers(module.attr("BodyFault"), types.bodyFaults, 1,
              {"LENGTHS", "LENGTH_PREFIX", "CHECKSUM", "DECOMPRESSION", "PAYLOAD_TOO_LONG", "NO_CIPHER"});
  types.headerFaults[0] = Py_None;
  LoadMembers(module.attr("HeaderFault"), types.headerFaults, 1,
              {"CHECKSUM", "TYPE", "FLAGS", "RESERVED", "COMPRESSION", "UNCOMPRESSED_LENGTH", "STORED_LENGTH",
               "LENGTHS_DISAGREE", "CIPHER_KIND"});
  types.error = py::object(module.attr("ZunqError")).release().ptr();
}

py::object StatusObject(zunq::Status status) { return Member(types.statuses.at(static_cast<std::size_t>(status))); }
py::object StateObject(zunq::Connection::State state) {
  return Member(types.states.at(static_cast<std::size_t>(state)));
}
py::object FaultObject(zunq::BodyFault fault) { return Member(types.bodyFaults.at(static_cast<std::size_t>(fault))); }
py::object FaultObject(zunq::HeaderFault fault) {
  return Member(types.headerFaults.at(static_cast<std::size_t>(fault)));
}

void RaiseError(zunq::Status status, py::object fault, const std::string& message) {
  const py::object text = message.empty() ? py::object(py::none()) : py::object(py::str(message));
  const py::object error = Member(types.error)(StatusObject(status), std::move(fault), text);
  PyErr_SetObject(types.error, error.ptr());
  throw py::error_already_set();
}

Buffer::Buffer(py::handle object, bool writable, const char* what) {
  const int flags = writable ? PyBUF_WRITABLE : PyBUF_SIMPLE;
  if (PyObject_GetBuffer(object.ptr(), &view_, flags) != 0) {
    PyErr_Clear();
    throw py::type_error(std::string(what) + (writable ? " must be a writable bytes-like object (bytearray)"
                                                       : " must be a bytes-like object"));
  }
}

void KeyArgument::Check() const {
  if (buffer_.bytes().size() != std::tuple_size_v<zunq::KeyBytes>)
    throw py::value_error("key must hold exactly 32 bytes, not " + std::to_string(buffer_.bytes().size()));
}

zunq::KeyBlock KeyArgument::Load() const noexcept {
  zunq::KeyBlock key;
  std::memcpy(key.data(), buffer_.bytes().data(), key.size());
  return key;
}

void KeyArgument::Store(const zunq::KeyBlock& key) const noexcept {
  std::memcpy(buffer_.bytes().data(), key.data(), key.size());
}

zunq::KeyBytes KeyValue(py::handle object, const char* what) {
  const Buffer buffer(object, false, what);
  zunq::KeyBytes key;
  if (buffer.bytes().size() != key.size())
    throw py::value_error(std::string(what) + " must hold exactly 32 bytes, not " +
                          std::to_string(buffer.bytes().size()));
  std::memcpy(key.data(), buffer.bytes().data(), key.size());
  return key;
}

py::bytes KeyObject(const zunq::KeyBytes& key) {
  return py::bytes(reinterpret_cast<const char*>(key.data()), key.size());
}

TextArgument::TextArgument(py::handle object) {
  if (PyBytes_Check(object.ptr())) {  // immutable: its bytes stay put without a buffer view
    text_ = std::string_view(PyBytes_AS_STRING(object.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(object.ptr())));
    return;
  }
  if (PyUnicode_Check(object.ptr())) {
    Py_ssize_t size = 0;
    const char* const utf8 = PyUnicode_AsUTF8AndSize(object.ptr(), &size);  // kept by the str
    if (utf8 == nullptr) throw py::error_already_set();
    text_ = std::string_view(utf8, static_cast<std::size_t>(size));
    return;
  }
  if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) {
    PyErr_Clear();
    throw py::type_error("text must be str or a bytes-like object");
  }
  held_ = true;
  text_ = std::string_view(static_cast<const char*>(view_.buf), static_cast<std::size_t>(view_.len));
}

TextArgument::~TextArgument() {
  if (held_) PyBuffer_Release(&view_);
}

namespace {

// An int (or an object with __index__); ValueError when it lies beyond 64 bits.
long long IntValue(py::handle value, const char* what) {
  int overflow = 0;
  if (PyLong_CheckExact(value.ptr())) {
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0) throw py::value_error(std::string(what) + " is out of range");
    return v;
  }
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) {
    PyErr_Clear();
    throw py::type_error(std::string(what) + " must be an int");
  }
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow != 0) throw py::value_error(std::string(what) + " is out of range");
  return v;
}

}  // namespace

py::object StructSequence(PyTypeObject* type, std::initializer_list<PyObject*> items) {
  py::object sequence = py::reinterpret_steal<py::object>(PyStructSequence_New(type));
  bool failed = !sequence;
  Py_ssize_t i = 0;
  for (PyObject* item : items) {
    failed |= item == nullptr;
    if (sequence) PyStructSequence_SET_ITEM(sequence.ptr(), i++, item);
    else Py_XDECREF(item);
  }
  if (failed) throw py::error_already_set();
  return sequence;
}

std::uint32_t MaskValue(py::handle mask) {
  const long long value = IntValue(mask, "mask");
  if (value < 0 || value > 0xFFFFFFFFLL) throw py::value_error("mask must be in 0..0xFFFFFFFF");
  return static_cast<std::uint32_t>(value);
}

std::uint8_t ByteValue(py::handle value, const char* what) {
  const long long v = IntValue(value, what);
  if (v < 0 || v > 255) throw py::value_error(std::string(what) + " must be in 0..255");
  return static_cast<std::uint8_t>(v);
}

std::int32_t Int32Value(py::handle value, const char* what) {
  const long long v = IntValue(value, what);
  if (v < INT32_MIN || v > INT32_MAX) throw py::value_error(std::string(what) + " must be a signed 32-bit number");
  return static_cast<std::int32_t>(v);
}

int SendingModeWord(int modeWord) {
  if (!zunq::IsStandardModeWord(modeWord))
    throw py::value_error("mode_word must be one of 1000-1003 and 1256-1259, not " + std::to_string(modeWord));
  return modeWord;
}

py::str RecordText(std::string_view bytes) {
  PyObject* const text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

std::string RecordBytes(py::handle text, const char* what) {
  if (PyUnicode_Check(text.ptr())) {
    const py::object encoded =
        py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape"));
    if (!encoded) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
  }
  if (PyBytes_Check(text.ptr()) || PyByteArray_Check(text.ptr())) {
    const Buffer buffer(text, false, what);
    return std::string(reinterpret_cast<const char*>(buffer.bytes().data()), buffer.bytes().size());
  }
  throw py::type_error(std::string(what) + " must be str or bytes");
}

void Exclusive::Refuse(const char* what) {
  throw std::runtime_error(std::string(what) +
                           " is in a call on another thread; use one object per thread (a Codec per thread, a "
                           "FrameReader and a Connection per link)");
}

}  // namespace zunq_python
