# bench_h264_reader drives the plain reader library directly.
target_link_libraries(${name} PRIVATE nymedia_readers)
