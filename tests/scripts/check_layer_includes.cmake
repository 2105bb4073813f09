# Checks every include of the layered folders against the table of doc/architecture.md.
#   cmake -DSOURCE_DIR=<tree> "-DRULES=<folder>:<allowed>,<allowed>...|..." -P check_layer_includes.cmake
# RULES comes from cmake/Layers.cmake, which builds the layers from the same table.
#
# An include is resolved as the compiler would find it in this tree: next to the file
# that includes it, then from the top of the tree, then from include/ (and, for the
# tool's units, from tools/). The folder that
# it lands in must be one that the including folder may use. Includes that the tree
# does not hold (the standard library, LZO, Wireshark) are not layers and pass.
# The build enforces most of this by itself; this check also sees what a header brings
# in for a folder above it (exports/ reaching cipher/ through codec/'s headers) and
# includes written with "../".
cmake_minimum_required(VERSION 3.20)

foreach(_var SOURCE_DIR RULES)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "check_layer_includes.cmake needs -D${_var}=...")
  endif()
endforeach()

# The folder of the tree that PATH (absolute, normalised) lies in; the tool's units
# (tools/cli, tools/commands, tools/net) count as folders of their own.
function(zunq_folder_of path out)
  file(RELATIVE_PATH rel ${SOURCE_DIR} ${path})
  string(REGEX REPLACE "/.*" "" top "${rel}")
  if(top STREQUAL "tools" AND rel MATCHES "^tools/([^/]+)/")
    set(top "tools/${CMAKE_MATCH_1}")
  endif()
  set(${out} ${top} PARENT_SCOPE)
endfunction()

# Where NAME, included from a file in DIR, lands; empty if outside the tree.
function(zunq_resolve dir name out)
  set(${out} "" PARENT_SCOPE)
  foreach(base ${dir} ${SOURCE_DIR} ${SOURCE_DIR}/include ${SOURCE_DIR}/tools)
    get_filename_component(candidate ${base}/${name} ABSOLUTE)
    if(EXISTS ${candidate} AND NOT IS_DIRECTORY ${candidate})
      zunq_folder_of(${candidate} folder)
      set(${out} ${folder} PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

set(_faults "")
set(_files_checked 0)
string(REPLACE "|" ";" _rules "${RULES}")
foreach(_rule IN LISTS _rules)
  string(REPLACE ":" ";" _parts "${_rule}")
  list(GET _parts 0 _folder)
  list(GET _parts 1 _allowed)
  string(REPLACE "," ";" _allowed "${_allowed}")
  if(NOT IS_DIRECTORY ${SOURCE_DIR}/${_folder})
    continue()
  endif()
  file(GLOB_RECURSE _files ${SOURCE_DIR}/${_folder}/*.h ${SOURCE_DIR}/${_folder}/*.hpp
       ${SOURCE_DIR}/${_folder}/*.c ${SOURCE_DIR}/${_folder}/*.cpp ${SOURCE_DIR}/${_folder}/*.in)
  foreach(_file IN LISTS _files)
    math(EXPR _files_checked "${_files_checked} + 1")
    get_filename_component(_dir ${_file} DIRECTORY)
    file(STRINGS ${_file} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(_line IN LISTS _lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*" "\\1" _name "${_line}")
      zunq_resolve(${_dir} "${_name}" _target)
      if(_target AND NOT _target IN_LIST _allowed)
        file(RELATIVE_PATH _rel ${SOURCE_DIR} ${_file})
        list(JOIN _allowed "/, " _may)
        list(APPEND _faults "${_rel}: includes \"${_name}\" (${_target}/), but ${_folder}/ may include only ${_may}/")
      endif()
    endforeach()
  endforeach()
endforeach()

if(_faults)
  list(JOIN _faults "\n  " _text)
  message(FATAL_ERROR "Includes across the layers:\n  ${_text}")
endif()
if(_files_checked EQUAL 0)
  message(FATAL_ERROR "No file checked: is SOURCE_DIR (${SOURCE_DIR}) the top of the tree?")
endif()
message(STATUS "${_files_checked} files include only what their layer allows")
