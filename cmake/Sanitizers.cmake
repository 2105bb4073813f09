# ZUNQ_SANITIZE: a comma-separated list handed to -fsanitize= for the library, the
# tests and the tools, e.g. address,undefined or thread. Failures abort (no recovery).
set(ZUNQ_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined | thread)")
if(ZUNQ_SANITIZE)
  add_compile_options(-fsanitize=${ZUNQ_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${ZUNQ_SANITIZE})
endif()
