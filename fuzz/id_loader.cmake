# The Station ID loader's container readers on arbitrary bytes.
rz_add_fuzzer(fuzz_id_loader SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_id_loader.cpp)
