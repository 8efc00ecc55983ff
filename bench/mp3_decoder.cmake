# MP3Decoder fed as the socket feeds it, against libmpg123 decoding the same
# file in one piece. The 10-minute MP3 is made with sox and lame on first run.
rz_add_bench(mp3_decoder_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/MP3DecoderBench.cpp)
find_program(RZ_BENCH_SOX sox REQUIRED)
find_program(RZ_BENCH_LAME lame REQUIRED)
target_compile_definitions(mp3_decoder_bench PRIVATE
    RZ_BENCH_DATA_DIR="${CMAKE_CURRENT_BINARY_DIR}/data"
    RZ_SOX="${RZ_BENCH_SOX}" RZ_LAME="${RZ_BENCH_LAME}")
