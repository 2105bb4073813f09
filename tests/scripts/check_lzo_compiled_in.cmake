# Fails when one of FILES (a ';'-separated list of programs and shared libraries) loads
# a shared liblzo2: builds that check memory (sanitizers, fuzzing) compile LZO's source
# in, so that its reads and writes are instrumented too.
#   cmake -DOBJDUMP=objdump -DFILES="a;b" -P check_lzo_compiled_in.cmake
foreach(file IN LISTS FILES)
  if(file STREQUAL "")
    continue()
  endif()
  execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p failed on ${file}")
  endif()
  string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${headers}")
  if(needed MATCHES "liblzo2")
    message(FATAL_ERROR "${file} loads the uninstrumented shared liblzo2 (${needed}); "
                        "LZO's source must be compiled in (ZUNQ_LZO_FROM_SOURCE)")
  endif()
  message(STATUS "${file}: no shared liblzo2")
endforeach()
