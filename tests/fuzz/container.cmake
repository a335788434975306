# Fuzz target of the model container reader and the model loader, seeded with the damaged-file
# fixtures.
qel_add_fuzzer(qel_read_fuzz ${CMAKE_CURRENT_LIST_DIR}/qel_read_fuzz.cpp)
target_link_libraries(qel_read_fuzz PRIVATE qor_container)
