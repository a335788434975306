qel_add_fuzzer(tokenizer_fuzz ${CMAKE_CURRENT_LIST_DIR}/tokenizer_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/tests/fixtures/fixtures.cpp ${CMAKE_SOURCE_DIR}/tests/fixtures/text_fixtures.cpp)
target_include_directories(tokenizer_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/tests/fixtures)
target_link_libraries(tokenizer_fuzz PRIVATE qor_tokenizer qor_kernels)
