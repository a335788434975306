# Fuzz target of the safetensors reader, its weight source and the weight conversion.
qel_add_fuzzer(safetensors_fuzz ${CMAKE_CURRENT_LIST_DIR}/safetensors_fuzz.cpp)
target_link_libraries(safetensors_fuzz PRIVATE qor_import)
