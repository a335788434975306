# Fails when one of PROGRAMS (a ;-separated list of files) carries a symbol of the kernels
# library: programs that only read, write or pack containers need no row decoder or kernel.
foreach(program ${PROGRAMS})
  execute_process(COMMAND nm -C ${program} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${program}")
  endif()
  string(REGEX MATCH "qor::(quant|ops)::[^\n]*|qor::tensorType[^\n]*" found "${symbols}")
  if(found)
    message(FATAL_ERROR "${program} carries kernels code: ${found}")
  endif()
endforeach()
