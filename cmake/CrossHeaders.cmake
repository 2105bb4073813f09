# Cross builds (Windows, with MinGW-w64) take the header-only libraries of the tool -
# CLI11, Asio and nlohmann/json - from the build host's Debian packages, which are the
# same headers for every target. The host's include folder itself must never be on a
# cross compiler's path (its C library headers would shadow the target's), so each
# library's folder is linked into a view of its own under the build tree, and the
# targets that find_package would give are made over that view.
set(ZUNQ_HOST_INCLUDE_DIR /usr/include CACHE PATH "Where the build host keeps CLI11, Asio and nlohmann/json")
set(_zunq_view ${PROJECT_BINARY_DIR}/layers/host-headers)
file(MAKE_DIRECTORY ${_zunq_view})
foreach(_entry CLI asio asio.hpp nlohmann)
  if(EXISTS ${ZUNQ_HOST_INCLUDE_DIR}/${_entry} AND NOT EXISTS ${_zunq_view}/${_entry})
    file(CREATE_LINK ${ZUNQ_HOST_INCLUDE_DIR}/${_entry} ${_zunq_view}/${_entry} SYMBOLIC)
  endif()
endforeach()
if(EXISTS ${_zunq_view}/CLI/CLI.hpp AND NOT TARGET CLI11::CLI11)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_zunq_view})
  set(CLI11_FOUND TRUE)
endif()
if(EXISTS ${_zunq_view}/nlohmann/json.hpp AND NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_zunq_view})
  set(nlohmann_json_FOUND TRUE)
endif()
if(EXISTS ${_zunq_view}/asio.hpp)
  set(ZUNQ_ASIO_INCLUDE_DIR ${_zunq_view} CACHE PATH "Folder with asio.hpp" FORCE)
endif()
