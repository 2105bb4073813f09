# The layers of cmake/Layers.cmake (doc/architecture.md).

# Every include of the layered folders against the table.
get_property(_zunq_layer_rules GLOBAL PROPERTY ZUNQ_LAYER_RULES)
string(REPLACE ";" "|" _zunq_layer_rules "${_zunq_layer_rules}")
add_test(NAME layers_includes_follow_the_table
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} "-DRULES=${_zunq_layer_rules}"
          -P ${CMAKE_CURRENT_LIST_DIR}/check_layer_includes.cmake)
set_tests_properties(layers_includes_follow_the_table PROPERTIES LABELS unit)

# The build itself refuses an include across the layers: each probe is one source file,
# compiled with the include path of the target it names, that includes one header. A
# refused probe must fail for want of that header, an allowed one must compile.
# ZUNQ::codec stands for tools/ and wireshark/, which see the public headers only.
set(_zunq_probes
  "zunq_layer_codec|exports/exports.cpp|refused"
  "zunq_layer_cipher|compress/lzo_adapter.h|refused"
  "zunq_layer_compress|cipher/des.h|refused"
  "zunq_layer_fields|platform/lock.h|refused"
  "zunq_layer_common|codec/crc16.h|refused"
  "ZUNQ::codec|codec/frame_header.h|refused"
  "zunq_layer_cipher|platform/wipe.h|allowed"
  "ZUNQ::codec|zunq/codec.hpp|allowed")
# The tool's units: commands/ and net/ never include each other, cli/ neither of them.
if(TARGET zunq_tool_commands)
  list(APPEND _zunq_probes
    "zunq_tool_cli|commands/capture.h|refused"
    "zunq_tool_commands|cli/command.h|allowed")
endif()
if(TARGET zunq_tool_net)
  list(APPEND _zunq_probes
    "zunq_tool_cli|net/common.h|refused"
    "zunq_tool_commands|net/common.h|refused"
    "zunq_tool_net|commands/capture.h|refused"
    "zunq_tool_net|cli/command.h|allowed")
endif()
set(_zunq_probe_targets "")
set(_zunq_probe_number 0)
foreach(_probe IN LISTS _zunq_probes)
  string(REPLACE "|" ";" _parts "${_probe}")
  list(GET _parts 0 _layer)
  list(GET _parts 1 _header)
  list(GET _parts 2 _expect)
  math(EXPR _zunq_probe_number "${_zunq_probe_number} + 1")
  set(_target zunq_layer_probe_${_zunq_probe_number})
  set(_source ${CMAKE_CURRENT_BINARY_DIR}/layer-probes/probe_${_zunq_probe_number}.cpp)
  file(CONFIGURE OUTPUT ${_source} CONTENT "#include \"${_header}\"\n")
  add_library(${_target} OBJECT EXCLUDE_FROM_ALL ${_source})
  target_link_libraries(${_target} PRIVATE ${_layer})
  list(APPEND _zunq_probe_targets "${_target}|${_layer}|${_header}|${_expect}")
endforeach()
string(REPLACE ";" "," _zunq_probe_targets "${_zunq_probe_targets}")
add_test(NAME layers_wrong_include_fails_to_compile
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} "-DPROBES=${_zunq_probe_targets}" -DCONFIG=$<CONFIG>
          -P ${CMAKE_CURRENT_LIST_DIR}/check_layer_probes.cmake)
# The probes build in the build tree itself: one at a time.
set_tests_properties(layers_wrong_include_fails_to_compile PROPERTIES LABELS unit RESOURCE_LOCK build_tree)

# The shared library carries only what the four exports reach: the C++ API's reader and
# link objects, which no export uses, must not be in it. (A fuzzing build's coverage
# tables refer to every function and keep them all.)
if(NOT WIN32 AND NOT ZUNQ_FUZZ)
  add_test(NAME shared_library_holds_only_what_the_exports_reach
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:ZUNQEncode64> -DNM=${CMAKE_NM}
            -P ${CMAKE_CURRENT_LIST_DIR}/check_unreached_code.cmake)
  set_tests_properties(shared_library_holds_only_what_the_exports_reach PROPERTIES LABELS unit)
endif()
