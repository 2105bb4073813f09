#include "support.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace zunq_python {
namespace {

// Members of the Python enums by their C++ value, and the exception class, handed over
// by zunq._types once it has made them from EnumMembers(). They live as long as the
// process: the extension is never unloaded, and dropping them at exit would touch
// objects after the interpreter has gone.
constexpr std::size_t kMaxValue = 64;  // above every enumerator's value
struct Types {
  std::array<PyObject*, kMaxValue> statuses{};
  std::array<PyObject*, kMaxValue> states{};
  std::array<PyObject*, kMaxValue> bodyFaults{};    // [0] Python's None
  std::array<PyObject*, kMaxValue> headerFaults{};  // [0] Python's None
  PyObject* error = nullptr;
};
Types types;

// The C++ enumerators' names. Each switch names every enumerator (-Wswitch holds it to
// that), so a new one cannot miss its Python member; values that no enumerator has
// give null.
const char* Identifier(zunq::Status status) noexcept {
  using enum zunq::Status;
  switch (status) {
    case Ok: return "Ok";
    case NeedHeader: return "NeedHeader";
    case Incomplete: return "Incomplete";
    case HeaderRefused: return "HeaderRefused";
    case BodyRefused: return "BodyRefused";
    case Unhandled: return "Unhandled";
    case BadType: return "BadType";
    case TooLong: return "TooLong";
    case AreaTooSmall: return "AreaTooSmall";
    case NoRandom: return "NoRandom";
    case OutOfStep: return "OutOfStep";
    case WrongState: return "WrongState";
    case MovedFrom: return "MovedFrom";
    case Overlapping: return "Overlapping";
    case BadModeWord: return "BadModeWord";
  }
  return nullptr;
}

const char* Identifier(zunq::BodyFault fault) noexcept {
  using enum zunq::BodyFault;
  switch (fault) {
    case None: return "None";
    case Lengths: return "Lengths";
    case LengthPrefix: return "LengthPrefix";
    case Checksum: return "Checksum";
    case Decompression: return "Decompression";
    case PayloadTooLong: return "PayloadTooLong";
    case NoCipher: return "NoCipher";
  }
  return nullptr;
}

const char* Identifier(zunq::HeaderFault fault) noexcept {
  using enum zunq::HeaderFault;
  switch (fault) {
    case None: return "None";
    case Checksum: return "Checksum";
    case Type: return "Type";
    case Flags: return "Flags";
    case Reserved: return "Reserved";
    case Compression: return "Compression";
    case UncompressedLength: return "UncompressedLength";
    case StoredLength: return "StoredLength";
    case LengthsDisagree: return "LengthsDisagree";
    case CipherKind: return "CipherKind";
  }
  return nullptr;
}

const char* Identifier(zunq::Connection::State state) noexcept {
  using enum zunq::Connection::State;
  switch (state) {
    case Opening: return "Opening";
    case Open: return "Open";
    case Parted: return "Parted";
  }
  return nullptr;
}

std::string_view Text(zunq::Connection::State) noexcept { return {}; }
template <typename Enum>
std::string_view Text(Enum value) noexcept {
  return zunq::ToString(value);
}

// (identifier, value, ToString text) of each enumerator, by value; None is left out of
// the faults, which Python reports as None.
template <typename Enum>
py::tuple Members() {
  py::list members;
  for (std::size_t v = 0; v < kMaxValue; ++v) {
    const auto value = static_cast<Enum>(v);
    const char* const name = Identifier(value);
    if (name == nullptr || std::string_view(name) == "None") continue;
    members.append(py::make_tuple(name, v, std::string(Text(value))));
  }
  return py::tuple(members);
}

void TakeMembers(py::handle enumType, std::array<PyObject*, kMaxValue>& members) {
  for (const py::handle member : enumType) {
    const std::size_t v = py::int_(member.attr("_cxx_value")).cast<std::size_t>();
    if (v >= kMaxValue) throw py::value_error("enum value out of range");
    members[v] = py::reinterpret_borrow<py::object>(member).release().ptr();
  }
}

py::object Member(PyObject* object) {
  if (object == nullptr) throw std::runtime_error("zunq._zunq has no enum member for this value (zunq._types not loaded)");
  return py::reinterpret_borrow<py::object>(object);
}

}  // namespace

py::dict EnumMembers() {
  py::dict all;
  all["Status"] = Members<zunq::Status>();
  all["BodyFault"] = Members<zunq::BodyFault>();
  all["HeaderFault"] = Members<zunq::HeaderFault>();
  all["State"] = Members<zunq::Connection::State>();
  return all;
}

void UseTypes(py::handle status, py::handle state, py::handle bodyFault, py::handle headerFault, py::handle error) {
  if (types.error != nullptr) throw std::runtime_error("zunq._types has already handed its types over");
  TakeMembers(status, types.statuses);
  TakeMembers(state, types.states);
  types.bodyFaults[0] = Py_None;
  TakeMembers(bodyFault, types.bodyFaults);
  types.headerFaults[0] = Py_None;
  TakeMembers(headerFault, types.headerFaults);
  types.error = py::reinterpret_borrow<py::object>(error).release().ptr();
}

py::object StatusObject(zunq::Status status) { return Member(types.statuses.at(static_cast<std::size_t>(status))); }
py::object StateObject(zunq::Connection::State state) {
  return Member(types.states.at(static_cast<std::size_t>(state)));
}
py::object FaultObject(zunq::BodyFault fault) { return Member(types.bodyFaults.at(static_cast<std::size_t>(fault))); }
py::object FaultObject(zunq::HeaderFault fault) {
  return Member(types.headerFaults.at(static_cast<std::size_t>(fault)));
}

void RefuseUninitialised(py::handle object, const std::type_info& type, const char* maker) {
  const py::detail::type_info* const info = py::detail::get_type_info(type);
  if (info == nullptr || !PyObject_TypeCheck(object.ptr(), info->type)) return;  // pybind11 refuses it
  const py::detail::value_and_holder held =
      reinterpret_cast<py::detail::instance*>(object.ptr())->get_value_and_holder(info, false);
  if (held && held.holder_constructed()) return;
  const std::string name = py::str(py::type::handle_of(object).attr("__qualname__"));
  throw py::type_error(name + " object was not initialised: make one with " + (maker ? maker : name + "(...)") +
                       ", not __new__");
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
