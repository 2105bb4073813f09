# The README's C++ example: the program in tests/examples/ is built with the rest and
# run, and the README must show exactly that program.
set(_zunq_examples ${PROJECT_SOURCE_DIR}/tests/examples)

if(NOT WIN32 AND TARGET zunq_codec)
  find_package(Threads REQUIRED)
  add_executable(zunq_socket_pair_example ${_zunq_examples}/socket_pair_example.cpp)
  target_link_libraries(zunq_socket_pair_example PRIVATE ZUNQ::codec zunq_warnings Threads::Threads)
  add_test(NAME example_socket_pair_client_and_server COMMAND zunq_socket_pair_example)
  set_tests_properties(example_socket_pair_client_and_server PROPERTIES LABELS example TIMEOUT 60)
endif()

add_test(NAME example_socket_pair_matches_readme
  COMMAND ${CMAKE_COMMAND} -DREADME=${PROJECT_SOURCE_DIR}/README.md
          -DEXAMPLE=${_zunq_examples}/socket_pair_example.cpp -DNAME=tests/examples/socket_pair_example.cpp
          -P ${CMAKE_CURRENT_LIST_DIR}/../scripts/readme_example_matches.cmake)
set_tests_properties(example_socket_pair_matches_readme PROPERTIES LABELS example)
