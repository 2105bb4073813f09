// What every part of the extension shares: the Python-side enums and exception of
// zunq._types (made from the C++ enumerators), argument buffers, and the guard that
// keeps an object to one thread.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>

#include "zunq/codec.hpp"

namespace zunq_python {

namespace py = pybind11;

// Bodies above this many bytes are encoded and decoded with the GIL released; below it,
// releasing and taking the GIL back costs more than other threads would gain.
inline constexpr std::size_t kReleaseGilAbove = 512;

// The enums' members as the C++ API has them, for zunq._types to make its enums from:
// {"Status": ((identifier, value, text), ...), "BodyFault": ..., "HeaderFault": ...,
// "State": ...}, the faults without their None.
py::dict EnumMembers();
// zunq._types hands its enums and its exception over, once, when it is imported.
void UseTypes(py::handle status, py::handle state, py::handle bodyFault, py::handle headerFault, py::handle error);
py::object StatusObject(zunq::Status status);
py::object StateObject(zunq::Connection::State state);
py::object FaultObject(zunq::BodyFault fault);    // None for BodyFault::None
py::object FaultObject(zunq::HeaderFault fault);  // None for HeaderFault::None
// Raises zunq.ZunqError(status, fault, message); message null: the status's own text.
[[noreturn]] void RaiseError(zunq::Status status, py::object fault, const std::string& message = {});

// A bytes-like argument (bytes, bytearray, memoryview, ...) held for the call: its
// bytes cannot move or be resized until the buffer is released.
class Buffer {
 public:
  Buffer(py::handle object, bool writable, const char* what);
  ~Buffer() { PyBuffer_Release(&view_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  std::span<std::uint8_t> bytes() const noexcept {
    return {static_cast<std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
};

// A 32-byte key block argument, updated in place: a writable buffer (bytearray) of
// exactly 32 bytes. Copy in, work on the copy, copy back.
class KeyArgument {
 public:
  explicit KeyArgument(py::handle object) : buffer_(object, true, "key") { Check(); }
  zunq::KeyBlock Load() const noexcept;
  void Store(const zunq::KeyBlock& key) const noexcept;

 private:
  void Check() const;
  Buffer buffer_;
};

// A 32-byte key block given by value (bytes or any bytes-like object), in the form the
// caller says it is in: zunq::StoredKeyBlock{KeyValue(...)}.
zunq::KeyBytes KeyValue(py::handle object, const char* what);
py::bytes KeyObject(const zunq::KeyBytes& key);

// A text argument: str (as UTF-8) or bytes-like. Its bytes stay put while it lives.
class TextArgument {
 public:
  explicit TextArgument(py::handle object);
  ~TextArgument();
  TextArgument(const TextArgument&) = delete;
  TextArgument& operator=(const TextArgument&) = delete;
  std::string_view text() const noexcept { return text_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
  std::string_view text_;
};

// A new struct sequence (a named tuple made in C) of type, holding items, whose
// references it takes over. A null item stands for a failed allocation: the error is
// raised once every item is owned.
py::object StructSequence(PyTypeObject* type, std::initializer_list<PyObject*> items);

// Checked conversions of Python ints to the wire's integer fields (ValueError outside).
std::uint32_t MaskValue(py::handle mask);
std::uint8_t ByteValue(py::handle value, const char* what);
std::int32_t Int32Value(py::handle value, const char* what);
// The eight ModeWords a sender uses; ValueError for any other.
int SendingModeWord(int modeWord);

// Texts of connect records: UTF-8, with the bytes that are not UTF-8 kept as lone
// surrogates, so that any record a peer sends reads as a str and writes back the same.
py::str RecordText(std::string_view bytes);
std::string RecordBytes(py::handle text, const char* what);

// Keeps one object to one thread at a time. A second thread that reaches the object
// while a call (which may run with the GIL released) holds it gets a RuntimeError
// instead of a data race.
class Exclusive {
 public:
  Exclusive(std::atomic<bool>& busy, const char* what) : busy_(busy) {
    if (busy_.exchange(true, std::memory_order_acquire)) Refuse(what);
  }
  ~Exclusive() { busy_.store(false, std::memory_order_release); }
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;

 private:
  [[noreturn]] static void Refuse(const char* what);
  std::atomic<bool>& busy_;
};

// Runs work with the GIL released when size is above kReleaseGilAbove.
template <typename Work>
auto WithoutGilAbove(std::size_t size, Work&& work) {
  if (size <= kReleaseGilAbove) return work();
  py::gil_scoped_release release;
  return work();
}

// An argument taken as it came (the call checks it), under the type that help() and
// the signature show for it: Arg<BytesLike> reads "bytes | bytearray | memoryview".
template <typename Tag>
struct Arg {
  py::handle object;
  operator py::handle() const noexcept { return object; }
};
struct BytesLike { static constexpr char kName[] = "bytes | bytearray | memoryview"; };
struct TextLike { static constexpr char kName[] = "str | bytes | bytearray | memoryview"; };
struct RecordTextLike { static constexpr char kName[] = "str | bytes"; };
struct IntLike { static constexpr char kName[] = "int"; };
struct CodecLike { static constexpr char kName[] = "Codec"; };
struct KeyOrNone { static constexpr char kName[] = "bytes | bytearray | memoryview | None"; };

// Arguments (self among them) of the classes bound with pybind11. An instance that
// Class.__new__ made without its __init__ holds no C++ object, and pybind11 would hand
// the method uninitialised memory: such an instance is refused with TypeError.
// maker: how one is made, for the message (null: Class(...)).
void RefuseUninitialised(py::handle object, const std::type_info& type, const char* maker);

template <typename T, const char* kMaker = nullptr>
struct InitialisedCaster : py::detail::type_caster_base<T> {
  bool load(py::handle source, bool convert) {
    RefuseUninitialised(source, typeid(T), kMaker);
    return py::detail::type_caster_base<T>::load(source, convert);
  }
};

void BindCodec(py::module_& module);
void BindConnection(py::module_& module);

}  // namespace zunq_python

namespace pybind11::detail {
template <typename Tag>
struct type_caster<zunq_python::Arg<Tag>> {
  PYBIND11_TYPE_CASTER(zunq_python::Arg<Tag>, const_name(Tag::kName));
  bool load(handle source, bool) {
    value.object = source;
    return true;
  }
  static handle cast(const zunq_python::Arg<Tag>& arg, return_value_policy, handle) { return arg.object.inc_ref(); }
};
}  // namespace pybind11::detail

// The bound classes whose arguments are checked; each file that binds one of its own
// adds it the same way.
namespace pybind11::detail {
template <>
struct type_caster<zunq::ConnectRequest> : zunq_python::InitialisedCaster<zunq::ConnectRequest> {};
template <>
struct type_caster<zunq::ConnectReply> : zunq_python::InitialisedCaster<zunq::ConnectReply> {};
}  // namespace pybind11::detail
