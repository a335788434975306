# Fuzz target of the app language compiler.
qel_add_fuzzer(qels_compile_fuzz ${CMAKE_CURRENT_LIST_DIR}/qels_compile_fuzz.cpp)
target_link_libraries(qels_compile_fuzz PRIVATE qor_qels qor_qelb)
