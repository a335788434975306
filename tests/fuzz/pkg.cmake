# Fuzz targets of the package manager's readers: manifests, the installed-package record,
# container sources, the HTTP response parser and the store index document.
foreach(_t pkg_manifest_fuzz pkg_installed_fuzz pkg_container_fuzz http_response_fuzz
    store_index_fuzz)
  qel_add_fuzzer(${_t} ${CMAKE_CURRENT_LIST_DIR}/${_t}.cpp)
  target_link_libraries(${_t} PRIVATE qor_pkg)
  target_include_directories(${_t} PRIVATE ${CMAKE_SOURCE_DIR}/src/qor/pkg)
endforeach()
