// zunq._zunq: the C++ API (zunq/codec.hpp) for Python. The package zunq re-exports it
// beside the enums and the exception of zunq._types, which makes its enums from the
// members that this module lists and hands them back.
#include "ZUNQEncode64.h"
#include "support.h"

#define ZUNQ_TEXT_OF(x) #x
#define ZUNQ_VERSION_TEXT(a, b, c) ZUNQ_TEXT_OF(a) "." ZUNQ_TEXT_OF(b) "." ZUNQ_TEXT_OF(c)

PYBIND11_MODULE(_zunq, module) {
  module.doc() = "ZUNQEncode64's codec, stream framing and connections.";
  module.attr("__version__") = ZUNQ_VERSION_TEXT(ZUNQ_VERSION_MAJOR, ZUNQ_VERSION_MINOR, ZUNQ_VERSION_PATCH);
  module.def("_enum_members", &zunq_python::EnumMembers,
             "The C++ enumerators as (identifier, value, text) tuples, for zunq._types.");
  module.def("_use_types", &zunq_python::UseTypes, pybind11::arg("status"), pybind11::arg("state"), pybind11::arg("body_fault"),
             pybind11::arg("header_fault"), pybind11::arg("error"), "Called once by zunq._types.");
  zunq_python::BindCodec(module);
  zunq_python::BindConnection(module);
}
