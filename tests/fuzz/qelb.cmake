# Fuzz targets of the bytecode modules and the virtual machine (the core library is built with
# coverage instrumentation in the fuzz tree, so linking it is enough).
foreach(_t qelb_module_fuzz qelb_run_fuzz)
  qel_add_fuzzer(${_t} ${CMAKE_CURRENT_LIST_DIR}/${_t}.cpp)
  target_link_libraries(${_t} PRIVATE qor_qelb)
endforeach()
