# Fuzz target of the Hugging Face directory reader: config.json and the tokenizer readers.
qel_add_fuzzer(hf_fuzz ${CMAKE_CURRENT_LIST_DIR}/hf_fuzz.cpp)
target_link_libraries(hf_fuzz PRIVATE qor_import)
