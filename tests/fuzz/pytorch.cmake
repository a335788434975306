# Fuzz target of the PyTorch checkpoint reader (zip stage, pickle machine, tensor table), its
# weight source and the weight conversion.
qel_add_fuzzer(pytorch_fuzz ${CMAKE_CURRENT_LIST_DIR}/pytorch_fuzz.cpp)
target_link_libraries(pytorch_fuzz PRIVATE qor_import)
