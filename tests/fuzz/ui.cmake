# Fuzz target of the UI host's font reader, text and canvas primitives.
qel_add_fuzzer(ui_draw_fuzz ${CMAKE_CURRENT_LIST_DIR}/ui_draw_fuzz.cpp)
target_link_libraries(ui_draw_fuzz PRIVATE qor_ui)
