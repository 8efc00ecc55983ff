# Stream input on arbitrary bytes: the MP3 decoder in any chunking, and the
# stream client's handling of a response header.
rz_add_fuzzer(fuzz_mp3_decoder SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_mp3_decoder.cpp)
rz_add_fuzzer(fuzz_stream_header SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_stream_header.cpp)
