# BLAKE3 from the official C sources that Debian's librust-blake3-dev installs.
# The portable and SSE/AVX C implementations are compiled; the dispatcher picks
# the fastest one at run time.
file(GLOB _blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT _blake3_dirs)
list(REVERSE _blake3_dirs)
list(GET _blake3_dirs 0 BLAKE3_C_DIR)
if(NOT EXISTS ${BLAKE3_C_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/install-deps")
endif()
add_library(blake3_c STATIC
  ${BLAKE3_C_DIR}/blake3.c
  ${BLAKE3_C_DIR}/blake3_dispatch.c
  ${BLAKE3_C_DIR}/blake3_portable.c
  ${BLAKE3_C_DIR}/blake3_sse2.c
  ${BLAKE3_C_DIR}/blake3_sse41.c
  ${BLAKE3_C_DIR}/blake3_avx2.c
  ${BLAKE3_C_DIR}/blake3_avx512.c)
set_source_files_properties(${BLAKE3_C_DIR}/blake3_sse2.c PROPERTIES COMPILE_OPTIONS "-msse2")
set_source_files_properties(${BLAKE3_C_DIR}/blake3_sse41.c PROPERTIES COMPILE_OPTIONS "-msse4.1")
set_source_files_properties(${BLAKE3_C_DIR}/blake3_avx2.c PROPERTIES COMPILE_OPTIONS "-mavx2")
set_source_files_properties(${BLAKE3_C_DIR}/blake3_avx512.c PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512vl")
target_include_directories(blake3_c SYSTEM PUBLIC ${BLAKE3_C_DIR})
set_target_properties(blake3_c PROPERTIES C_STANDARD 99)
target_compile_options(blake3_c PRIVATE -w)
