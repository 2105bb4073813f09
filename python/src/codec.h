// The Python objects over zunq::Codec and zunq::FrameReader, for the connection bindings.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <span>

#include "support.h"

namespace zunq_python {

// zunq.Codec: a codec context and the areas its calls work in. The received bytes are
// copied before decoding (Decode deciphers in place; the caller's data stay as they
// were), and packets and texts are built here, then copied into bytes objects.
class PyCodec {
 public:
  PyCodec();

  py::bytes Encode(py::handle modeWord, py::handle mask, py::handle type, py::handle key, py::handle text);
  py::object Decode(py::handle key, py::handle data, bool strict);

  zunq::Codec& codec() noexcept { return codec_; }
  std::span<std::uint8_t> packet() noexcept { return areas_->packet; }
  std::span<char> text() noexcept { return areas_->text; }
  std::atomic<bool>& busy() noexcept { return busy_; }

 private:
  // Each area on a cache line of its own: the cipher engines run faster on aligned data.
  struct Areas {
    alignas(64) std::array<std::uint8_t, zunq::kMaxPacket> packet;
    alignas(64) std::array<std::uint8_t, zunq::kMaxClaimedFrame> received;
    alignas(64) std::array<char, zunq::kTextCapacity> text;
  };
  zunq::Codec codec_;
  std::unique_ptr<Areas> areas_;
  std::atomic<bool> busy_{false};
};

// zunq.FrameReader: one stream's receive side.
class PyFrameReader {
 public:
  std::size_t Feed(Arg<BytesLike> data);
  py::object NextFrame();
  std::size_t Resync();
  py::bytes Peek();
  std::size_t buffered() const noexcept { return reader_.buffered(); }
  bool broken() const noexcept { return reader_.broken(); }

  zunq::FrameReader& reader() noexcept { return reader_; }
  std::atomic<bool>& busy() noexcept { return busy_; }

 private:
  zunq::FrameReader reader_;
  std::atomic<bool> busy_{false};
};

// The PyCodec of a zunq.Codec object; TypeError for any other object.
PyCodec& CodecOf(py::handle object);

// Raises the ZunqError of an encode that did not give a packet.
[[noreturn]] void RaiseEncodeError(zunq::Status status);
// The packet of an encode result, or its ZunqError.
py::bytes PacketBytes(const zunq::EncodeResult& result, std::span<const std::uint8_t> packet);

}  // namespace zunq_python

namespace pybind11::detail {
template <>
struct type_caster<zunq_python::PyFrameReader> : zunq_python::InitialisedCaster<zunq_python::PyFrameReader> {};
}  // namespace pybind11::detail
