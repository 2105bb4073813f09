// zunq.ConnectRequest, zunq.ConnectReply, zunq.Message and zunq.Connection.
#include <cstdio>
#include <memory>
#include <string>

#include "codec.h"

namespace zunq_python {
namespace {

// zunq.Message, what Connection.receive delivers: a struct sequence, as Decoded is.
PyTypeObject* messageType = nullptr;

PyStructSequence_Field messageFields[] = {
    {"type", "the message type"},
    {"text", "the payload; for connect messages the printed record"},
    {"mode", "connect messages: the sender's ModeWord; others: the header's"},
    {"mask", "the header's mask"},
    {"request", "MSG_CONNECT: the ConnectRequest; else None"},
    {"reply", "MSG_CONNECT_REPLY: the ConnectReply; else None"},
    {nullptr, nullptr},
};
PyStructSequence_Desc messageDesc = {"zunq.Message", "A message that Connection.receive delivered.", messageFields,
                                     6};

template <typename Record>
void AddText(py::class_<Record>& c, const char* name, std::string Record::*field, const char* doc) {
  c.def_property(
      name, [field](const Record& r) { return RecordText(r.*field); },
      [field, name](Record& r, Arg<RecordTextLike> value) { r.*field = RecordBytes(value, name); }, doc);
}

template <typename Record>
void AddInt32(py::class_<Record>& c, const char* name, std::int32_t Record::*field) {
  c.def_property(
      name, [field](const Record& r) { return r.*field; },
      [field, name](Record& r, py::handle value) { r.*field = Int32Value(value, name); });
}

std::string Quoted(std::string_view text) { return py::repr(RecordText(text)).cast<std::string>(); }

std::string RequestRepr(const zunq::ConnectRequest& r) {
  return "ConnectRequest(text1=" + Quoted(r.text1) + ", text2=" + Quoted(r.text2) +
         ", module_name=" + Quoted(r.moduleName) + ", number4=" + std::to_string(r.number4) +
         ", number5=" + std::to_string(r.number5) + ", text6=" + Quoted(r.text6) + ", text7=" + Quoted(r.text7) +
         ", text8=" + Quoted(r.text8) + ", mode=" + std::to_string(r.modeWord) + ")";
}

// The key block stays out of the text: a repr ends up in logs.
std::string ReplyRepr(const zunq::ConnectReply& r) {
  return "ConnectReply(number1=" + std::to_string(r.number1) + ", letter2=" + Quoted(std::string_view(&r.letter2, 1)) +
         ", text3=" + Quoted(r.text3) + ", text4=" + Quoted(r.text4) + ", text5=" + Quoted(r.text5) +
         ", text6=" + Quoted(r.text6) + ", key_block=<32 bytes>, mode=" + std::to_string(r.modeWord) + ")";
}

bool SameItems(const zunq::ConnectRequest& a, const zunq::ConnectRequest& b) {
  return a.text1 == b.text1 && a.text2 == b.text2 && a.moduleName == b.moduleName && a.number4 == b.number4 &&
         a.number5 == b.number5 && a.text6 == b.text6 && a.text7 == b.text7 && a.text8 == b.text8;
}

bool SameItems(const zunq::ConnectReply& a, const zunq::ConnectReply& b) {
  return a.number1 == b.number1 && a.letter2 == b.letter2 && a.text3 == b.text3 && a.text4 == b.text4 &&
         a.text5 == b.text5 && a.text6 == b.text6 && a.keyBlock == b.keyBlock;
}

char LetterValue(py::handle value) {
  const std::string bytes = RecordBytes(value, "letter2");
  if (bytes.size() != 1) throw py::value_error("letter2 must be one byte (one ASCII character)");
  return bytes[0];
}

void BindRequest(py::module_& m) {
  py::class_<zunq::ConnectRequest> c(m, "ConnectRequest",
                                     "The connect request's items. Texts longer than their item are cut to it: "
                                     "text1 and text2 30 bytes, module_name 20, text6 22, text7 and text8 20.");
  using Text = Arg<RecordTextLike>;
  using Int = Arg<IntLike>;
  c.def(py::init([](Text text1, Text text2, Text moduleName, Int number4, Int number5, Text text6, Text text7,
                    Text text8) {
          zunq::ConnectRequest r;
          r.text1 = RecordBytes(text1, "text1");
          r.text2 = RecordBytes(text2, "text2");
          r.moduleName = RecordBytes(moduleName, "module_name");
          r.number4 = Int32Value(number4, "number4");
          r.number5 = Int32Value(number5, "number5");
          r.text6 = RecordBytes(text6, "text6");
          r.text7 = RecordBytes(text7, "text7");
          r.text8 = RecordBytes(text8, "text8");
          return r;
        }),
        py::arg("text1") = "", py::arg("text2") = "", py::arg("module_name") = "", py::arg("number4") = 0,
        py::arg("number5") = 0, py::arg("text6") = "", py::arg("text7") = "", py::arg("text8") = "");
  AddText(c, "text1", &zunq::ConnectRequest::text1, "User (up to 30 bytes).");
  AddText(c, "text2", &zunq::ConnectRequest::text2, "Host (up to 30 bytes).");
  AddText(c, "module_name", &zunq::ConnectRequest::moduleName, "Module name (up to 20 bytes).");
  AddInt32(c, "number4", &zunq::ConnectRequest::number4);
  AddInt32(c, "number5", &zunq::ConnectRequest::number5);
  AddText(c, "text6", &zunq::ConnectRequest::text6, "Up to 22 bytes.");
  AddText(c, "text7", &zunq::ConnectRequest::text7, "Up to 20 bytes.");
  AddText(c, "text8", &zunq::ConnectRequest::text8, "Up to 20 bytes.");
  c.def_readonly("mode", &zunq::ConnectRequest::modeWord, "Decoded: the sender's ModeWord; else 0.");
  c.def("__repr__", &RequestRepr);
  c.def("__eq__", [](const zunq::ConnectRequest& a, const zunq::ConnectRequest& b) { return SameItems(a, b); });
  c.def("printed", [](const zunq::ConnectRequest& r) { return RecordText(zunq::PrintConnectRequest(r)); },
        "The printed form \"CONNECT|text1|text2|module_name|number4|number5|\".");
}

void BindReply(py::module_& m) {
  py::class_<zunq::ConnectReply> c(m, "ConnectReply",
                                   "The connect reply's items. text3 holds up to 2 bytes, text4 to text6 up to 8. "
                                   "key_block is what a received reply carried (working form); a sent reply "
                                   "carries the connection's own key block instead.");
  using Text = Arg<RecordTextLike>;
  c.def(py::init([](Arg<IntLike> number1, Text letter2, Text text3, Text text4, Text text5, Text text6,
                    Arg<BytesLike> keyBlock) {
          zunq::ConnectReply r;
          r.number1 = ByteValue(number1, "number1");
          r.letter2 = LetterValue(letter2);
          r.text3 = RecordBytes(text3, "text3");
          r.text4 = RecordBytes(text4, "text4");
          r.text5 = RecordBytes(text5, "text5");
          r.text6 = RecordBytes(text6, "text6");
          r.keyBlock = zunq::WorkingKeyBlock{KeyValue(keyBlock, "key_block")};
          return r;
        }),
        py::arg("number1") = 0, py::arg("letter2") = " ", py::arg("text3") = "", py::arg("text4") = "",
        py::arg("text5") = "", py::arg("text6") = "", py::arg("key_block") = py::bytes(std::string(32, '\0')));
  c.def_property(
      "number1", [](const zunq::ConnectReply& r) { return r.number1; },
      [](zunq::ConnectReply& r, py::handle v) { r.number1 = ByteValue(v, "number1"); });
  c.def_property(
      "letter2", [](const zunq::ConnectReply& r) { return RecordText(std::string_view(&r.letter2, 1)); },
      [](zunq::ConnectReply& r, py::handle v) { r.letter2 = LetterValue(v); });
  AddText(c, "text3", &zunq::ConnectReply::text3, "Up to 2 bytes.");
  AddText(c, "text4", &zunq::ConnectReply::text4, "Up to 8 bytes.");
  AddText(c, "text5", &zunq::ConnectReply::text5, "Up to 8 bytes.");
  AddText(c, "text6", &zunq::ConnectReply::text6, "Up to 8 bytes.");
  c.def_property(
      "key_block", [](const zunq::ConnectReply& r) { return KeyObject(r.keyBlock); },
      [](zunq::ConnectReply& r, py::handle v) { r.keyBlock = zunq::WorkingKeyBlock{KeyValue(v, "key_block")}; });
  c.def_readonly("mode", &zunq::ConnectReply::modeWord, "Decoded: the sender's ModeWord; else 0.");
  c.def("__repr__", &ReplyRepr);
  c.def("__eq__", [](const zunq::ConnectReply& a, const zunq::ConnectReply& b) { return SameItems(a, b); });
  c.def("printed", [](const zunq::ConnectReply& r) { return RecordText(zunq::PrintConnectReply(r)); },
        "The printed form \"CONNECT|letter2|text3|number1|\".");
}

void BindMessage(py::module_& m) {
  messageType = PyStructSequence_NewType(&messageDesc);
  if (messageType == nullptr) throw py::error_already_set();
  m.attr("Message") = py::handle(reinterpret_cast<PyObject*>(messageType));  // kept for the process's life
}

py::object MakeMessage(const zunq::Connection::Received& got, std::span<const char> text) {
  py::object request = py::none();
  py::object reply = py::none();
  py::bytes body;
  if (got.result.type == zunq::kMsgConnect) {
    const zunq::ConnectRequest items = got.request();
    body = py::bytes(zunq::PrintConnectRequest(items));
    request = py::cast(items);
  } else if (got.result.type == zunq::kMsgConnectReply) {
    const zunq::ConnectReply items = got.reply();
    body = py::bytes(zunq::PrintConnectReply(items));
    reply = py::cast(items);
  } else {
    body = py::bytes(text.data(), got.result.textSize);
  }
  return StructSequence(messageType, {PyLong_FromLong(got.result.type), body.release().ptr(),
                                      PyLong_FromLong(got.result.modeWord), PyLong_FromUnsignedLong(got.result.mask),
                                      request.release().ptr(), reply.release().ptr()});
}

[[noreturn]] void RaiseReceiveError(const zunq::DecodeResult& r) {
  switch (r.status) {
    case zunq::Status::HeaderRefused:
      RaiseError(r.status, FaultObject(r.headerFault),
                 "header refused (" + std::string(zunq::ToString(r.headerFault)) + "): the stream cannot be framed");
    case zunq::Status::BodyRefused:
      RaiseError(r.status, FaultObject(r.bodyFault),
                 "body refused (" + std::string(zunq::ToString(r.bodyFault)) + "): the message is lost");
    case zunq::Status::OutOfStep: {
      std::string text = "link out of step: the two ends' key blocks have parted";
      if (r.bodyFault != zunq::BodyFault::None) text += " (" + std::string(zunq::ToString(r.bodyFault)) + ")";
      RaiseError(r.status, FaultObject(r.bodyFault), text);
    }
    case zunq::Status::WrongState: {
      char text[64];
      std::snprintf(text, sizeof text, "a message of type 0x%02x out of order", r.type);
      RaiseError(r.status, py::none(), text);
    }
    default: RaiseError(r.status, py::none(), std::string(zunq::ToString(r.status)));
  }
}

// Bytes of the frame at the front of the reader, as far as they are there.
std::size_t FrontFrameSize(const zunq::FrameReader& reader) {
  const std::span<const std::uint8_t> pending = reader.pending();
  return std::min(pending.size(), zunq::FrameLength(pending));
}

class PyConnection {
 public:
  explicit PyConnection(const zunq::Connection& connection) : connection_(connection) {}

  static std::unique_ptr<PyConnection> Make(zunq::Role role, int modeWord, Arg<KeyOrNone> shared) {
    SendingModeWord(modeWord);
    if (shared.object.is_none())
      return std::make_unique<PyConnection>(role == zunq::Role::Client ? zunq::Connection::Client(modeWord)
                                                                       : zunq::Connection::Server(modeWord));
    const zunq::StoredKeyBlock key{KeyValue(shared, "shared_key")};
    return std::make_unique<PyConnection>(role == zunq::Role::Client ? zunq::Connection::Client(modeWord, key)
                                                                     : zunq::Connection::Server(modeWord, key));
  }

  py::bytes SendRequest(Arg<CodecLike> codecObject, const zunq::ConnectRequest& request, Arg<IntLike> mask) {
    PyCodec& codec = CodecOf(codecObject);
    const std::uint32_t word = MaskValue(mask);
    const Exclusive mine(busy_, "Connection");
    const Exclusive its(codec.busy(), "Codec");
    return PacketBytes(connection_.SendRequest(codec.codec(), request, codec.packet(), word), codec.packet());
  }

  py::bytes SendReply(Arg<CodecLike> codecObject, const zunq::ConnectReply& reply, Arg<IntLike> mask) {
    PyCodec& codec = CodecOf(codecObject);
    const std::uint32_t word = MaskValue(mask);
    const Exclusive mine(busy_, "Connection");
    const Exclusive its(codec.busy(), "Codec");
    return PacketBytes(connection_.SendReply(codec.codec(), reply, codec.packet(), word), codec.packet());
  }

  py::bytes Send(Arg<CodecLike> codecObject, Arg<TextLike> text, Arg<IntLike> mask) {
    PyCodec& codec = CodecOf(codecObject);
    const std::uint32_t word = MaskValue(mask);
    const TextArgument argument(text);
    const Exclusive mine(busy_, "Connection");
    const Exclusive its(codec.busy(), "Codec");
    const std::string_view body = argument.text();
    const zunq::EncodeResult result =
        WithoutGilAbove(body.size(), [&] { return connection_.Send(codec.codec(), body, codec.packet(), word); });
    return PacketBytes(result, codec.packet());
  }

  py::object Receive(Arg<CodecLike> codecObject, PyFrameReader& reader) {
    PyCodec& codec = CodecOf(codecObject);
    const Exclusive mine(busy_, "Connection");
    const Exclusive its(codec.busy(), "Codec");
    const Exclusive theirs(reader.busy(), "FrameReader");
    for (;;) {
      const zunq::Connection::Received got = WithoutGilAbove(FrontFrameSize(reader.reader()), [&] {
        return connection_.Receive(codec.codec(), reader.reader(), codec.text());
      });
      switch (got.result.status) {
        case zunq::Status::Ok: return MakeMessage(got, codec.text());
        case zunq::Status::NeedHeader:
        case zunq::Status::Incomplete: return py::none();
        case zunq::Status::Unhandled: continue;  // types 4 and 0x84 carry nothing
        default: RaiseReceiveError(got.result);
      }
    }
  }

  const zunq::Connection& connection() const noexcept { return connection_; }

 private:
  zunq::Connection connection_;
  std::atomic<bool> busy_{false};
};

}  // namespace
}  // namespace zunq_python

namespace zunq_python {
inline constexpr char kConnectionMaker[] = "Connection.client(...) or Connection.server(...)";
}  // namespace zunq_python

namespace pybind11::detail {
template <>
struct type_caster<zunq_python::PyConnection>
    : zunq_python::InitialisedCaster<zunq_python::PyConnection, zunq_python::kConnectionMaker> {};
}  // namespace pybind11::detail

namespace zunq_python {
namespace {

std::string ConnectionRepr(const PyConnection& c) {
  const zunq::Connection& link = c.connection();
  return std::string("Connection(role='") + (link.role() == zunq::Role::Client ? "client" : "server") +
         "', mode_word=" + std::to_string(link.modeWord()) +
         ", state=" + py::repr(StateObject(link.state())).cast<std::string>() + ")";
}

void BindLink(py::module_& m) {
  py::class_<PyConnection>(m, "Connection",
                           "One end of one link: its key block, ModeWord and role, and the connect exchange. "
                           "One thread at a time; one per link.")
      .def_static(
          "client", [](int modeWord, Arg<KeyOrNone> shared) { return PyConnection::Make(zunq::Role::Client, modeWord, shared); },
          py::arg("mode_word"), py::arg("shared_key") = py::none(),
          "The client end. shared_key (32 bytes, stored form) is the block both ends start from; None means the "
          "default-key exchange. A shared key whose first byte is zero cannot be shared: the link starts PARTED.")
      .def_static(
          "server", [](int modeWord, Arg<KeyOrNone> shared) { return PyConnection::Make(zunq::Role::Server, modeWord, shared); },
          py::arg("mode_word"), py::arg("shared_key") = py::none(), "The server end; shared_key as for client().")
      .def("send_request", &PyConnection::SendRequest, py::arg("codec"), py::arg("request"), py::arg("mask") = 0,
           "Client, OPENING: the connect request's packet.")
      .def("send_reply", &PyConnection::SendReply, py::arg("codec"), py::arg("reply"), py::arg("mask") = 0,
           "Server, after receive() delivered the request: the connect reply's packet; the link is OPEN.")
      .def("send", &PyConnection::Send, py::arg("codec"), py::arg("text"), py::arg("mask") = 0,
           "OPEN: a text message's packet (MSG_TEXT from a client, MSG_TEXT_REPLY from a server).")
      .def("receive", &PyConnection::Receive, py::arg("codec"), py::arg("reader"),
           "The next message from reader, or None while more bytes are needed. Raises ZunqError for a refused "
           "header (HEADER_REFUSED), a refused body (BODY_REFUSED: the message is lost, the link still in "
           "step), a parted link (OUT_OF_STEP) and a message out of order (WRONG_STATE).")
      .def_property_readonly("state", [](const PyConnection& c) { return StateObject(c.connection().state()); })
      .def_property_readonly("mode_word", [](const PyConnection& c) { return c.connection().modeWord(); })
      .def_property_readonly(
          "role", [](const PyConnection& c) { return c.connection().role() == zunq::Role::Client ? "client" : "server"; })
      .def_property_readonly(
          "key_block", [](const PyConnection& c) { return KeyObject(c.connection().keyBlock()); },
          "The link's key block as it stands (stored form).")
      .def("__repr__", &ConnectionRepr);
}

}  // namespace

void BindConnection(py::module_& m) {
  BindRequest(m);
  BindReply(m);
  BindMessage(m);
  BindLink(m);
}

}  // namespace zunq_python
