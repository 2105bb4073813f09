# The layers of the library, one CMake library per folder (see doc/architecture.md).
#
# Sources include one another as "folder/file.h", from the top of the tree. Putting the
# top of the tree on a target's include path would let every folder reach every other,
# so each folder gets an include view of its own instead: build/layers/<folder>/ holds
# one link, <folder>, to the folder itself. A layer's target puts its own view on its
# include path and links the layers that it may include, which brings in their views
# and nothing else; a "cipher/..." in fields/ then finds no such file.
#
# The library targets built from the layers (ZUNQEncode64, ZUNQ::codec) take their
# objects with $<TARGET_OBJECTS:...>, once each.

# Every layer sees the public headers of include/, the lowest layer.
add_library(zunq_api INTERFACE)
target_include_directories(zunq_api INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)

# Code that ships goes into a section per function and per object, so that the link of
# the shared library drops whatever the four exports never reach (--gc-sections).
add_library(zunq_layer_flags INTERFACE)
if(NOT MSVC)
  target_compile_options(zunq_layer_flags INTERFACE -ffunction-sections -fdata-sections)
endif()
target_compile_definitions(zunq_layer_flags INTERFACE ZUNQ_BUILDING_LIBRARY)

# zunq_add_layer(<folder> [SOURCES <file>...] [DEPENDS <folder>...])
# Defines zunq_layer_<folder>: an object library of SOURCES (an interface library when
# there are none) that may include the headers of its own folder, of the DEPENDS
# folders (and what their headers need) and of include/.
function(zunq_add_layer folder)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;DEPENDS")
  set(view ${PROJECT_BINARY_DIR}/layers/${folder})
  if(NOT EXISTS ${view}/${folder})
    file(MAKE_DIRECTORY ${view})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${view}/${folder} SYMBOLIC)
  endif()

  set(target zunq_layer_${folder})
  if(arg_SOURCES)
    add_library(${target} OBJECT ${arg_SOURCES})
    set(scope PUBLIC)
    target_link_libraries(${target} PRIVATE zunq_warnings zunq_layer_flags)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${view}>)
  target_link_libraries(${target} ${scope} zunq_api)
  foreach(dep IN LISTS arg_DEPENDS)
    target_link_libraries(${target} ${scope} zunq_layer_${dep})
  endforeach()
  # The table for the include check (tests/scripts/check_layer_includes.cmake).
  string(REPLACE ";" "," allowed "include;${folder};${arg_DEPENDS}")
  set_property(GLOBAL APPEND PROPERTY ZUNQ_LAYER_RULES "${folder}:${allowed}")
endfunction()

# Folders outside the library that may include the public headers only (the tool's
# three units add their own rules in tools/CMakeLists.txt).
foreach(_folder wireshark python)
  set_property(GLOBAL APPEND PROPERTY ZUNQ_LAYER_RULES "${_folder}:include,${_folder}")
endforeach()

# The folders of the core, lowest first: ZUNQ::codec is their objects, and the shared
# library is their objects plus those of exports/.
set(ZUNQ_CORE_LAYERS platform cipher compress fields codec)

# Lists the objects of the given layers, for a library target's sources.
function(zunq_layer_objects out)
  set(objects "")
  foreach(folder IN LISTS ARGN)
    list(APPEND objects $<TARGET_OBJECTS:zunq_layer_${folder}>)
  endforeach()
  set(${out} ${objects} PARENT_SCOPE)
endfunction()
