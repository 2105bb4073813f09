# The Wireshark plugin (ZUNQ_WIRESHARK=ON) through tshark, on captures that the tests
# make themselves with `zunq demo --pcap` and text2pcap.
if(ZUNQ_WIRESHARK AND TARGET zunq)
  find_program(ZUNQ_TSHARK tshark REQUIRED)
  find_program(ZUNQ_TEXT2PCAP text2pcap REQUIRED)
  foreach(_name plugin demo_capture faults)
    add_test(NAME wireshark_${_name}
      COMMAND ${CMAKE_COMMAND} -DZUNQ=$<TARGET_FILE:zunq> -DPLUGIN=$<TARGET_FILE:zunq_wireshark_plugin>
              -DTSHARK=${ZUNQ_TSHARK} -DTEXT2PCAP=${ZUNQ_TEXT2PCAP} -DNAME=${_name}
              -P ${PROJECT_SOURCE_DIR}/tests/wireshark/${_name}_test.cmake)
    set_tests_properties(wireshark_${_name} PROPERTIES LABELS wireshark TIMEOUT 300)
  endforeach()
endif()
