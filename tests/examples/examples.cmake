# The code samples of the documentation: each program in tests/examples/ is built with
# the rest and run, and the page that shows it must show exactly that program.
set(_zunq_examples ${PROJECT_SOURCE_DIR}/tests/examples)

# The page shows the file after a line "<!-- tests/examples/FILE -->", in a block fenced
# as FENCE (c, cpp, python).
function(zunq_add_doc_sample name page file fence)
  add_test(NAME example_${name}_matches_doc
    COMMAND ${CMAKE_COMMAND} -DDOC=${PROJECT_SOURCE_DIR}/${page}
            -DEXAMPLE=${_zunq_examples}/${file} -DNAME=tests/examples/${file} -DFENCE=${fence}
            -P ${PROJECT_SOURCE_DIR}/tests/scripts/readme_example_matches.cmake)
  set_tests_properties(example_${name}_matches_doc PROPERTIES LABELS unit)
endfunction()

if(TARGET zunq_codec)
  find_package(Threads REQUIRED)
  add_executable(zunq_socket_pair_example ${_zunq_examples}/socket_pair_example.cpp)
  target_link_libraries(zunq_socket_pair_example PRIVATE ZUNQ::codec zunq_warnings Threads::Threads
                                                         $<$<PLATFORM_ID:Windows>:ws2_32>)
  add_test(NAME example_socket_pair_client_and_server COMMAND zunq_socket_pair_example)
  set_tests_properties(example_socket_pair_client_and_server PROPERTIES LABELS unit TIMEOUT 60)
endif()
if(TARGET zunq_codec)
  add_executable(zunq_quick_start_cpp ${_zunq_examples}/quick_start.cpp)
  target_link_libraries(zunq_quick_start_cpp PRIVATE ZUNQ::codec zunq_warnings)
  add_test(NAME example_quick_start_cpp COMMAND zunq_quick_start_cpp)
  set_tests_properties(example_quick_start_cpp PROPERTIES LABELS unit PASS_REGULAR_EXPRESSION "(^|\n)hello\r?(\n|$)")
endif()
if(TARGET ZUNQEncode64)
  add_executable(zunq_quick_start_c ${_zunq_examples}/quick_start.c)
  target_link_libraries(zunq_quick_start_c PRIVATE ZUNQ::ZUNQEncode64 zunq_warnings)
  add_test(NAME example_quick_start_c COMMAND zunq_quick_start_c)
  set_tests_properties(example_quick_start_c PROPERTIES LABELS unit
    PASS_REGULAR_EXPRESSION "type 3, 5 bytes: hello\r?(\n|$)")
endif()

zunq_add_doc_sample(socket_pair doc/cpp-api.md socket_pair_example.cpp cpp)
zunq_add_doc_sample(quick_start_c README.md quick_start.c c)
zunq_add_doc_sample(quick_start_cpp README.md quick_start.cpp cpp)
