# Damaged and undecipherable frames, each in a capture of its own: the expert info and
# the verdict fields that show what the receiver refuses, and framing that resumes at
# the next segment after a refused header.
include(${CMAKE_CURRENT_LIST_DIR}/wireshark_support.cmake)

set(key 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF)
file(WRITE ${WORK_DIR}/every.keys "# one block for every connection\n${key}\n")
set(key_file -o zunq.key_file:${WORK_DIR}/every.keys)
# Refused headers and unhandled types do not pass the heuristic; a port does it.
set(decode_as -d tcp.port==47100,zunq)

# fault_case(<name> <filter> <segments...>): the capture's only frame that matches
# filter is its first packet.
function(fault_case name filter)
  string(REGEX REPLACE "[^a-z0-9]+" "-" file "${name}")
  zunq_ws_capture(${file}.pcap ${ARGN})
  zunq_ws_tshark(output -r ${file}.pcap ${key_file} ${decode_as} -Y "${filter}" -T fields -e frame.number)
  zunq_ws_expect_equal("${name}: frames that '${filter}' matches" "${output}" "1\n")
endfunction()

zunq_ws_encode(good --text after)

zunq_ws_encode(frame --text abc)
zunq_ws_set_byte(frame 15 00)
fault_case("damaged header checksum"
  "zunq.header_refused && zunq.header_fault == 1 && zunq.header_crc.status == 0 && !zunq.text" C:${frame} C:${good})
# The next segment begins with a header that passes: framing resumes there.
zunq_ws_tshark(output -r damaged-header-checksum.pcap ${decode_as} -T fields -e frame.number -e zunq.text)
zunq_ws_expect_equal("after a refused header the next segment is framed" "${output}" "1\t\n2\tafter\n")

zunq_ws_encode(frame --text abc)
zunq_ws_set_byte(frame 1 19)
zunq_ws_seal(frame)
fault_case("flags refused" "zunq.header_refused && zunq.header_fault == 3 && zunq.header_crc.status == 1" C:${frame})

zunq_ws_encode(frame --text abc)
zunq_ws_set_byte(frame 9 41)
zunq_ws_seal(frame)
fault_case("frame claims more than a receiver accepts"
  "zunq.frame_too_long && zunq.header_fault == 7 && zunq.frame_length == 16661" C:${frame})

zunq_ws_encode(frame --text hello)
zunq_ws_set_byte(frame 20 00)
fault_case("damaged body" "zunq.body_crc.bad && zunq.body_crc.status == 0 && zunq.body.fault == 3 && !zunq.text"
  C:${frame})

zunq_ws_encode(frame --mode 1003 --key-block ${key} --text abcdef)
zunq_ws_set_byte(frame 16 7F)
fault_case("kind-3 length prefix that does not fit"
  "zunq.length.prefix.bad && zunq.length.prefix == 127 && zunq.body.fault == 2" C:${frame})

zunq_ws_encode(frame --mode 1256 --text "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")
zunq_ws_set_byte(frame 6 4B)  # uncompressed length 74 -> 75
zunq_ws_seal(frame)
fault_case("compressed body that does not expand" "zunq.decompression_failed && zunq.body.fault == 4" C:${frame})

# An enciphered frame of a connection whose key is unknown: no key file entry, and no
# connect exchange in the capture.
set(key_file "")
zunq_ws_encode(frame --mode 1002 --key-block ${key} --text secret)
fault_case("no key known" "zunq.no_key && zunq.body == 3 && zunq.key_source == 0 && !zunq.text" C:${frame})
zunq_ws_encode(frame --mode 1000 --text plain)
fault_case("a plain body needs no key" "zunq.body == 1 && zunq.text == \"plain\"" C:${frame})

zunq_ws_encode(frame --text abc)
zunq_ws_set_byte(frame 0 04)
zunq_ws_seal(frame)
fault_case("type 4 is not handled" "zunq.unhandled_type && zunq.type == 4 && !zunq.text" C:${frame})

zunq_ws_finish()
