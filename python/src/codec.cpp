// zunq.Codec, zunq.Decoded, zunq.FrameReader and the free functions of the wire format.
#include "codec.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace zunq_python {
namespace {

// What Codec.decode reports. Everything a peer can send ends here; nothing raises.
struct Decoded {
  py::object status;
  std::size_t consumed = 0;
  py::bytes text;
  int mode = 0;
  std::uint32_t mask = 0;
  int type = 0;
  py::object bodyFault;
  py::object headerFault;
};

Decoded MakeDecoded(const zunq::DecodeResult& r, std::span<const char> text) {
  Decoded d;
  d.status = StatusObject(r.status);
  d.consumed = r.consumed;
  d.text = py::bytes(text.data(), r.status == zunq::Status::Ok ? r.textSize : 0);
  d.mode = r.mode;
  d.mask = r.mask;
  d.type = r.type;
  d.bodyFault = FaultObject(r.bodyFault);
  d.headerFault = FaultObject(r.headerFault);
  return d;
}

std::string DecodedRepr(const Decoded& d) {
  return "Decoded(status=" + py::repr(d.status).cast<std::string>() + ", consumed=" + std::to_string(d.consumed) +
         ", type=" + std::to_string(d.type) + ", mode=" + std::to_string(d.mode) + ", mask=" + std::to_string(d.mask) +
         ", text=<" + std::to_string(py::len(d.text)) + " bytes>, body_fault=" +
         py::repr(d.bodyFault).cast<std::string>() + ", header_fault=" + py::repr(d.headerFault).cast<std::string>() +
         ")";
}

std::span<const std::uint8_t> BytesOf(const Buffer& buffer) { return buffer.bytes(); }

void BindFreeFunctions(py::module_& m) {
  m.def(
      "mode_word",
      [](int cipherKind, bool compressed) {
        if (cipherKind < 0 || cipherKind > 4) throw py::value_error("cipher_kind must be in 0..4");
        return zunq::ModeWord(cipherKind, compressed);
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
      [](int modeWord, py::handle type, std::size_t textSize) {
        return zunq::Codec::PacketRoom(modeWord, ByteValue(type, "msg_type"), textSize);
      },
      py::arg("mode_word"), py::arg("msg_type"), py::arg("text_size"), "Packet bytes an encode of this message needs.");
  m.def(
      "crc16", [](py::handle data) { return zunq::Crc16(BytesOf(Buffer(data, false, "data"))); }, py::arg("data"),
      "CRC-16/XMODEM, the checksum of header and body.");
  m.def(
      "check_header",
      [](py::handle data) { return FaultObject(zunq::CheckHeader(BytesOf(Buffer(data, false, "data")))); },
      py::arg("data"),
      "The first receiver's rule the 16-byte header at the front of data breaks (a HeaderFault), or None.");
  m.def(
      "frame_length", [](py::handle data) { return zunq::FrameLength(BytesOf(Buffer(data, false, "data"))); },
      py::arg("data"), "Bytes of the frame whose header starts data (0 below 16 bytes); the header is not checked.");
  m.def(
      "default_key_block", [] { return KeyBytes(zunq::DefaultKeyBlock()); },
      "The built-in key block of the default-key exchange (a build setting), working form.");
  m.def(
      "to_working_form", [](py::handle key) { return KeyBytes(zunq::ToWorkingForm(KeyValue(key, "key"))); },
      py::arg("key"), "A key block in stored form, turned into working form.");
  m.def(
      "to_stored_form", [](py::handle key) { return KeyBytes(zunq::ToStoredForm(KeyValue(key, "key"))); },
      py::arg("key"), "A key block in working form, turned into stored form.");
}

void BindConstants(py::module_& m) {
  m.attr("MSG_CONNECT") = zunq::kMsgConnect;
  m.attr("MSG_EMPTY") = zunq::kMsgEmpty;
  m.attr("MSG_TEXT") = zunq::kMsgText;
  m.attr("MSG_CONNECT_REPLY") = zunq::kMsgConnectReply;
  m.attr("MSG_EMPTY_REPLY") = zunq::kMsgEmptyReply;
  m.attr("MSG_TEXT_REPLY") = zunq::kMsgTextReply;
  m.attr("HEADER_BYTES") = zunq::kHeaderBytes;
  m.attr("KEY_BLOCK_BYTES") = std::tuple_size_v<zunq::KeyBlock>;
  m.attr("MAX_PACKET") = zunq::kMaxPacket;
  m.attr("TEXT_CAPACITY") = zunq::kTextCapacity;
  m.attr("MAX_ACCEPTED_FRAME") = zunq::kMaxAcceptedFrame;
  m.attr("MAX_CLAIMED_FRAME") = zunq::kMaxClaimedFrame;
  m.attr("FRAME_READER_CAPACITY") = zunq::FrameReader::kCapacity;
}

void BindDecoded(py::module_& m) {
  py::class_<Decoded>(m, "Decoded", "What Codec.decode found at the front of the data.")
      .def_readonly("status", &Decoded::status)
      .def_readonly("consumed", &Decoded::consumed, "The frame length once the header has passed, else 0.")
      .def_readonly("text", &Decoded::text,
                    "The payload (text types) or the printed connect text (connect types); b'' unless OK.")
      .def_readonly("mode", &Decoded::mode, "Connect messages: the sender's ModeWord; others: the header's.")
      .def_readonly("mask", &Decoded::mask)
      .def_readonly("type", &Decoded::type)
      .def_readonly("body_fault", &Decoded::bodyFault, "BODY_REFUSED: a BodyFault; else None.")
      .def_readonly("header_fault", &Decoded::headerFault, "HEADER_REFUSED: a HeaderFault; else None.")
      .def("__repr__", &DecodedRepr);
}

}  // namespace

void RaiseEncodeError(zunq::Status status) {
  switch (status) {
    case zunq::Status::BadType: RaiseError(status, py::none(), "message type not sent");
    case zunq::Status::TooLong: RaiseError(status, py::none(), "message too long for any receiver");
    case zunq::Status::NoRandom: RaiseError(status, py::none(), "the system's random source failed");
    default: RaiseError(status, py::none(), std::string(zunq::ToString(status)));
  }
}

py::bytes PacketBytes(const zunq::EncodeResult& result, std::span<const std::uint8_t> packet) {
  if (result.status != zunq::Status::Ok) RaiseEncodeError(result.status);
  return py::bytes(reinterpret_cast<const char*>(packet.data()), result.size);
}

PyCodec::PyCodec() : areas_(std::make_unique<Areas>()) {}

py::bytes PyCodec::Encode(int modeWord, py::handle mask, py::handle type, py::handle key, py::handle text) {
  const std::uint32_t maskWord = MaskValue(mask);
  const std::uint8_t msgType = ByteValue(type, "msg_type");
  const KeyArgument keyArgument(key);
  const TextArgument textArgument(text);
  const Exclusive guard(busy_, "Codec");
  zunq::KeyBlock block = keyArgument.Load();
  const std::string_view body = textArgument.text();
  const zunq::EncodeResult result = WithoutGilAbove(body.size(), [&] {
    return codec_.Encode(modeWord, maskWord, msgType, block, body, areas_->packet);
  });
  keyArgument.Store(block);
  return PacketBytes(result, areas_->packet);
}

py::object PyCodec::Decode(py::handle key, py::handle data) {
  const KeyArgument keyArgument(key);
  const Buffer received(data, false, "data");
  const Exclusive guard(busy_, "Codec");
  // Only the front frame is copied: the header says how long it is.
  const std::span<const std::uint8_t> all = received.bytes();
  const std::size_t copied = all.size() < zunq::kHeaderBytes ? all.size() : std::min(all.size(), zunq::FrameLength(all));
  std::memcpy(areas_->received.data(), all.data(), copied);
  zunq::KeyBlock block = keyArgument.Load();
  const zunq::DecodeResult result = WithoutGilAbove(copied, [&] {
    return codec_.Decode(block, std::span(areas_->received).first(copied), areas_->text);
  });
  keyArgument.Store(block);
  return py::cast(MakeDecoded(result, areas_->text));
}

std::size_t PyFrameReader::Feed(py::handle data) {
  const Buffer bytes(data, false, "data");
  const Exclusive guard(busy_, "FrameReader");
  return reader_.Append(bytes.bytes());
}

py::object PyFrameReader::NextFrame() {
  const Exclusive guard(busy_, "FrameReader");
  const zunq::FrameReader::Frame frame = reader_.NextFrame();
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
  const std::span<const std::uint8_t> pending = reader_.Peek();
  return py::bytes(reinterpret_cast<const char*>(pending.data()), pending.size());
}

void BindCodec(py::module_& m) {
  BindConstants(m);
  BindFreeFunctions(m);
  BindDecoded(m);
  py::class_<PyCodec>(m, "Codec",
                      "A codec context: make one per thread. Calls on one Codec from two threads at once raise "
                      "RuntimeError.")
      .def(py::init<>())
      .def("encode", &PyCodec::Encode, py::arg("mode_word"), py::arg("mask"), py::arg("msg_type"), py::arg("key"),
           py::arg("text") = py::bytes(),
           "One message -> one packet, as ZUNQ_Encode makes it. key (bytearray, 32 bytes, stored form) "
           "changes in place as under ZUNQ_Encode. Raises ZunqError for BAD_TYPE, TOO_LONG and NO_RANDOM.")
      .def("decode", &PyCodec::Decode, py::arg("key"), py::arg("data"),
           "Frames and decodes the front of data as ZUNQ_Decode does; data stay unchanged, key (bytearray) "
           "changes in place. Never raises for what a peer sent.");

  py::class_<PyFrameReader>(m, "FrameReader",
                            "One stream's receive side: feed what the socket gave, take whole frames. Holds at "
                            "most FRAME_READER_CAPACITY bytes.")
      .def(py::init<>())
      .def("feed", &PyFrameReader::Feed, py::arg("data"),
           "Copies as much of data as fits; returns how many bytes were taken. Take frames, then feed the rest.")
      .def("next_frame", &PyFrameReader::NextFrame,
           "The next whole frame (bytes), its header checked, or None while more bytes are needed. Raises "
           "ZunqError(HEADER_REFUSED) once the stream cannot be framed, and on every later call until resync().")
      .def("resync", &PyFrameReader::Resync,
           "Skips to the next offset whose header passes the check and clears broken; returns the bytes skipped.")
      .def("peek", &PyFrameReader::Peek, "The bytes received and not yet taken.")
      .def_property_readonly("buffered", &PyFrameReader::buffered, "Bytes received and not yet taken.")
      .def_property_readonly("broken", &PyFrameReader::broken, "True after a refused header, until resync().");
}

}  // namespace zunq_python
