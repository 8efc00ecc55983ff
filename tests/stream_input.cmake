# Stream input: the HTTP stream client against servers of the tests' own on
# 127.0.0.1, and the MP3 decoder on fixtures made here with sox and lame.

find_program(RZ_SOX sox REQUIRED)
find_program(RZ_LAME lame REQUIRED)

# rz_stream_mp3(<name> <rate> <channels> <lame options...>): 2 s of a 440 Hz
# sine at half scale; in stereo the right channel is silent, so a true mix to
# mono shows as a quarter-scale sine.
set(RZ_STREAM_MP3S)
function(rz_stream_mp3 name rate channels)
    set(wav ${RZ_TEST_DATA_DIR}/stream_${name}.wav)
    set(mp3 ${RZ_TEST_DATA_DIR}/stream_${name}.mp3)
    if(channels EQUAL 2)
        set(remix remix 1 0)
    else()
        set(remix)
    endif()
    add_custom_command(OUTPUT ${mp3}
        COMMAND ${RZ_SOX} -n -r ${rate} -c ${channels} -b 16 ${wav} synth 2 sine 440 vol 0.5 ${remix}
        COMMAND ${RZ_LAME} --quiet ${ARGN} ${wav} ${mp3}
        COMMAND ${CMAKE_COMMAND} -E rm -f ${wav}
        VERBATIM)
    set(RZ_STREAM_MP3S ${RZ_STREAM_MP3S} ${mp3} PARENT_SCOPE)
endfunction()

rz_stream_mp3(mono_22050_cbr 22050 1 -b 64)
rz_stream_mp3(mono_44100_vbr 44100 1 -V 4)
rz_stream_mp3(mono_48000_cbr 48000 1 -b 96)
rz_stream_mp3(stereo_22050_vbr 22050 2 -V 2)
rz_stream_mp3(stereo_44100_cbr 44100 2 -b 128)
rz_stream_mp3(stereo_48000_vbr 48000 2 -V 2)

# A stream that changes its rate and channel count part-way.
set(RZ_STREAM_CHANGING ${RZ_TEST_DATA_DIR}/stream_changing.mp3)
add_custom_command(OUTPUT ${RZ_STREAM_CHANGING}
    COMMAND ${CMAKE_COMMAND} -E cat ${RZ_TEST_DATA_DIR}/stream_mono_22050_cbr.mp3
            ${RZ_TEST_DATA_DIR}/stream_stereo_48000_vbr.mp3 > ${RZ_STREAM_CHANGING}
    DEPENDS ${RZ_TEST_DATA_DIR}/stream_mono_22050_cbr.mp3
            ${RZ_TEST_DATA_DIR}/stream_stereo_48000_vbr.mp3)
add_custom_target(stream_input_fixtures DEPENDS ${RZ_STREAM_MP3S} ${RZ_STREAM_CHANGING})

# Stand-ins for the MP3 library where the real one cannot show a case: one
# that exports mpg123_new alone, and one whose results a test scripts.
function(rz_mpg123_stub target dir)
    add_library(${target} MODULE ${CMAKE_CURRENT_LIST_DIR}/MP3DecoderStubLibrary.cpp)
    set_target_properties(${target} PROPERTIES PREFIX "lib" OUTPUT_NAME "mpg123" SUFFIX ".so.0"
                                               LIBRARY_OUTPUT_DIRECTORY ${dir})
    target_compile_definitions(${target} PRIVATE ${ARGN})
endfunction()
rz_mpg123_stub(mpg123_stub_new_only ${RZ_TEST_DATA_DIR}/mpg123-new-only STUB_NEW_ONLY)
rz_mpg123_stub(mpg123_stub_scripted ${RZ_TEST_DATA_DIR}/mpg123-scripted)

rz_add_test(StreamClientTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/StreamClientTest.cpp)

rz_add_test(MP3DecoderTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/MP3DecoderTest.cpp)
add_dependencies(MP3DecoderTest stream_input_fixtures mpg123_stub_new_only mpg123_stub_scripted)
target_compile_definitions(MP3DecoderTest PRIVATE
    RZ_STUB_NEW_ONLY="$<TARGET_FILE:mpg123_stub_new_only>"
    RZ_STUB_SCRIPTED="$<TARGET_FILE:mpg123_stub_scripted>")

# The library bundled beside the program (<executable folder>/../lib) comes
# before the system's: this test runs from bundle/bin with a stub in bundle/lib.
set(RZ_BUNDLE_DIR ${CMAKE_CURRENT_BINARY_DIR}/bundle)
rz_mpg123_stub(mpg123_stub_bundled ${RZ_BUNDLE_DIR}/lib)
rz_add_test(MP3DecoderBundleTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/MP3DecoderBundleTest.cpp)
set_target_properties(MP3DecoderBundleTest PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${RZ_BUNDLE_DIR}/bin)
add_dependencies(MP3DecoderBundleTest mpg123_stub_bundled)
target_compile_definitions(MP3DecoderBundleTest PRIVATE
    RZ_STUB_BUNDLED="$<TARGET_FILE:mpg123_stub_bundled>")
