# The Station ID loader on arbitrary files: Load itself, from a file whose name
# ending the input chooses, and the container readers on the bare bytes.
rz_add_fuzzer(fuzz_id_loader SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_id_loader.cpp)
