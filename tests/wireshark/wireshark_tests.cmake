# The Wireshark plugin (ZUNQ_WIRESHARK=ON) through tshark, on captures that the tests
# make themselves: with `zunq demo --pcap` and text2pcap, and (loopback_capture) with
# dumpcap on lo while `zunq client` talks to `zunq serve`.
if(ZUNQ_WIRESHARK AND TARGET zunq)
  find_program(ZUNQ_TSHARK tshark REQUIRED)
  find_program(ZUNQ_TEXT2PCAP text2pcap REQUIRED)
  foreach(_name plugin demo_capture faults keys keys_hidden)
    add_test(NAME wireshark_${_name}
      COMMAND ${CMAKE_COMMAND} -DZUNQ=$<TARGET_FILE:zunq> -DPLUGIN=$<TARGET_FILE:zunq_wireshark_plugin>
              -DTSHARK=${ZUNQ_TSHARK} -DTEXT2PCAP=${ZUNQ_TEXT2PCAP} -DNAME=${_name}
              -P ${PROJECT_SOURCE_DIR}/tests/wireshark/${_name}_test.cmake)
    set_tests_properties(wireshark_${_name} PROPERTIES LABELS wireshark TIMEOUT 300)
  endforeach()

  # Only where the destination lies under the prefix (the default).
  if(ZUNQ_INSTALL AND NOT ZUNQ_WIRESHARK_PLUGIN_DIR)
    add_test(NAME wireshark_install_under_prefix
      COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DWORK_DIR=${PROJECT_BINARY_DIR}/wireshark-install-test
              -P ${PROJECT_SOURCE_DIR}/tests/wireshark/install_prefix_test.cmake)
    set_tests_properties(wireshark_install_under_prefix PROPERTIES LABELS "wireshark;package")
  endif()

  find_program(ZUNQ_DUMPCAP dumpcap REQUIRED)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  add_test(NAME wireshark_loopback_capture
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/wireshark/loopback_capture_test.py
            --zunq $<TARGET_FILE:zunq> --plugin $<TARGET_FILE:zunq_wireshark_plugin>
            --tshark ${ZUNQ_TSHARK} --dumpcap ${ZUNQ_DUMPCAP})
  # Skipped (77) where dumpcap may not capture on lo, as for a user without the rights.
  set_tests_properties(wireshark_loopback_capture PROPERTIES LABELS "wireshark;net" TIMEOUT 300 SKIP_RETURN_CODE 77
                       RESOURCE_LOCK loopback_capture)
endif()
