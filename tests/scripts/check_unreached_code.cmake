# Fails if LIBRARY holds code of the C++ API that none of the four exports calls: the
# frame reader and the connection. They are in ZUNQ::codec's objects, which the shared
# library is made of as well; only the link's --gc-sections leaves them out.
execute_process(COMMAND ${NM} -C --defined-only ${LIBRARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]*zunq::(FrameReader|Connection)::[^\n]*" unreached "${symbols}")
if(unreached)
  list(JOIN unreached "\n  " text)
  message(FATAL_ERROR "${LIBRARY} holds code that no export reaches:\n  ${text}")
endif()
string(REGEX MATCHALL "[^\n]*zunq::Codec::[^\n]*" reached "${symbols}")
if(NOT reached)
  message(FATAL_ERROR "${LIBRARY} has no zunq::Codec symbol: is its symbol table stripped?")
endif()
message(STATUS "${LIBRARY}: no code beyond what the exports reach")
