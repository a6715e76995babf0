# bench_stream_figures loads the sample's small model.
target_compile_definitions(${name} PRIVATE NYS_BENCH_MODEL_DIR="${PROJECT_SOURCE_DIR}/samples/model")
