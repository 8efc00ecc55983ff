# The engine: its logic with a hand-moved clock and a fake output
# (EngineLogicTest), the connection against a stream server of the test's own
# on 127.0.0.1 (EngineStreamTest), and the sound really leaving the program on
# the test sound device (EngineDeviceTest).

# A stream with one cue: programme sound, 0.5 s of digital silence, 0.4 s of a
# 50 Hz sine at half scale, 0.4 s of silence, programme sound again; mono MP3.
set(ENGINE_CUE_MP3 ${RZ_TEST_DATA_DIR}/engine_cue.mp3)
set(ENGINE_CUE_WORK ${CMAKE_CURRENT_BINARY_DIR}/engine_cue)
add_custom_command(
    OUTPUT ${ENGINE_CUE_MP3}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ENGINE_CUE_WORK}
    COMMAND sox -R -n -r 44100 -c 1 -b 16 ${ENGINE_CUE_WORK}/before.wav synth 3 pinknoise vol 0.3
    COMMAND sox -n -r 44100 -c 1 -b 16 ${ENGINE_CUE_WORK}/lead.wav trim 0 0.5
    COMMAND sox -n -r 44100 -c 1 -b 16 ${ENGINE_CUE_WORK}/tone.wav synth 0.4 sine 50 vol 0.5
    COMMAND sox -n -r 44100 -c 1 -b 16 ${ENGINE_CUE_WORK}/trail.wav trim 0 0.4
    COMMAND sox -R -n -r 44100 -c 1 -b 16 ${ENGINE_CUE_WORK}/after.wav synth 3 brownnoise vol 0.3
    COMMAND sox ${ENGINE_CUE_WORK}/before.wav ${ENGINE_CUE_WORK}/lead.wav ${ENGINE_CUE_WORK}/tone.wav
            ${ENGINE_CUE_WORK}/trail.wav ${ENGINE_CUE_WORK}/after.wav ${ENGINE_CUE_WORK}/cue.wav
    COMMAND lame --quiet -b 128 -m m ${ENGINE_CUE_WORK}/cue.wav ${ENGINE_CUE_MP3}
    VERBATIM)
# Bodies for the stream tests: 20 s of noise (no silence, no cue) as a
# 128 kbps CBR MP3 without a tag frame, so that copies join on frame
# boundaries, and the same kind of noise as Ogg Vorbis.
set(ENGINE_NOISE_MP3 ${RZ_TEST_DATA_DIR}/engine_noise.mp3)
set(ENGINE_NOISE_OGG ${RZ_TEST_DATA_DIR}/engine_noise.ogg)
add_custom_command(
    OUTPUT ${ENGINE_NOISE_MP3} ${ENGINE_NOISE_OGG}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ENGINE_CUE_WORK}
    COMMAND sox -R -n -r 44100 -c 1 -b 16 ${ENGINE_CUE_WORK}/noise.wav synth 20 pinknoise vol 0.3
    COMMAND lame --quiet -t --cbr -b 128 -m m ${ENGINE_CUE_WORK}/noise.wav ${ENGINE_NOISE_MP3}
    COMMAND sox -R -n -r 44100 -c 2 ${ENGINE_NOISE_OGG} synth 10 pinknoise vol 0.3
    VERBATIM)
add_custom_target(engine_fixtures DEPENDS ${ENGINE_CUE_MP3} ${ENGINE_NOISE_MP3} ${ENGINE_NOISE_OGG})

set(ENGINE_TEST_COMMON ${CMAKE_CURRENT_LIST_DIR}/EngineTestApp.cpp)

# One of its tests opens a missing device through the real PortAudio.
rz_add_test(EngineLogicTest
    SOURCES ${ENGINE_TEST_COMMON}
            ${CMAKE_CURRENT_LIST_DIR}/EngineCoreTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/EngineConnectionTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/EngineSpliceTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/EngineOutputWatchTest.cpp
    PROPERTIES ${RZ_SOUND_DEVICE_LOCK})
add_dependencies(EngineLogicTest engine_fixtures mpg123_stub_scripted)
# The scripted stand-in for the MP3 library (tests/stream_input.cmake) shows
# decoder errors, which the real library cannot be made to give on demand.
target_compile_definitions(EngineLogicTest PRIVATE
    RZ_STUB_SCRIPTED="$<TARGET_FILE:mpg123_stub_scripted>")

rz_add_test(EngineStreamTest
    SOURCES ${ENGINE_TEST_COMMON} ${CMAKE_CURRENT_LIST_DIR}/EngineStreamTest.cpp)
add_dependencies(EngineStreamTest engine_fixtures)

rz_add_test(EngineDeviceTest
    SOURCES ${ENGINE_TEST_COMMON} ${CMAKE_CURRENT_LIST_DIR}/EngineDeviceTest.cpp
    PROPERTIES ${RZ_SOUND_DEVICE_LOCK} TIMEOUT 120)
add_dependencies(EngineDeviceTest engine_fixtures)
