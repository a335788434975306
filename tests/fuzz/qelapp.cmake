# Fuzz target of the app container reader (from memory, through the reader's byte source).
qel_add_fuzzer(qelapp_read_fuzz ${CMAKE_CURRENT_LIST_DIR}/qelapp_read_fuzz.cpp)
target_link_libraries(qelapp_read_fuzz PRIVATE qor_qelapp)
target_include_directories(qelapp_read_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/src/qor/qelapp)
