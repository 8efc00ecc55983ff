# Stream input on arbitrary bytes: the MP3 decoder in any chunking, and the
# stream client over a real connection to a server inside the fuzzer, which
# answers with the input's responses cut into the input's reads.
rz_add_fuzzer(fuzz_mp3_decoder SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_mp3_decoder.cpp)
rz_add_fuzzer(fuzz_stream_header SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_stream_header.cpp)
