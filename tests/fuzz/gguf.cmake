qel_add_fuzzer(gguf_fuzz ${CMAKE_CURRENT_LIST_DIR}/gguf_fuzz.cpp)
target_link_libraries(gguf_fuzz PRIVATE qor_gguf)
