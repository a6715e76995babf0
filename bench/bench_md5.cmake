# bench_md5 compares the kit's MD5 with OpenSSL's (Debian: libssl-dev);
# without OpenSSL it measures the kit's MD5 alone.
find_package(OpenSSL QUIET)
if(OpenSSL_FOUND)
  target_link_libraries(${name} PRIVATE OpenSSL::Crypto)
  target_compile_definitions(${name} PRIVATE NYS_BENCH_WITH_OPENSSL=1)
else()
  message(STATUS "bench_md5: OpenSSL not found, the comparison is left out")
endif()
