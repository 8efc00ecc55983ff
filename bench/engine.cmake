# The engine's ring copies and its whole pump path (EngineBench), and the
# accelerated soak of the whole engine (EngineSoak, run by hand for hours of
# stream), and the device dropouts while the engine relays on a real output
# (EngineDropouts). They reach the engine through the tests' probe.
rz_add_bench(EngineBench SOURCES ${CMAKE_CURRENT_LIST_DIR}/EngineBench.cpp LIBS rz_test_support)
rz_add_bench(EngineDropouts SOURCES ${CMAKE_CURRENT_LIST_DIR}/EngineDropouts.cpp
             LIBS rz_test_support)

# The soak's stream: a minute of programme, a cue (0.5 s of silence, 0.4 s of
# 50 Hz at half scale, 0.4 s of silence) and 35 s of silence, each a CBR MP3
# without a tag frame so that they join on frame boundaries.
set(SOAK_DATA ${CMAKE_CURRENT_BINARY_DIR}/soak)
set(SOAK_MP3S ${SOAK_DATA}/soak_programme.mp3 ${SOAK_DATA}/soak_cue.mp3 ${SOAK_DATA}/soak_silence.mp3)
add_custom_command(
    OUTPUT ${SOAK_MP3S}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${SOAK_DATA}
    COMMAND sox -R -n -r 44100 -c 1 -b 16 ${SOAK_DATA}/programme.wav synth 60 pinknoise vol 0.3
            tremolo 0.5 60
    COMMAND sox -n -r 44100 -c 1 -b 16 ${SOAK_DATA}/lead.wav trim 0 0.5
    COMMAND sox -n -r 44100 -c 1 -b 16 ${SOAK_DATA}/tone.wav synth 0.4 sine 50 vol 0.5
    COMMAND sox -n -r 44100 -c 1 -b 16 ${SOAK_DATA}/trail.wav trim 0 0.4
    COMMAND sox ${SOAK_DATA}/lead.wav ${SOAK_DATA}/tone.wav ${SOAK_DATA}/trail.wav
            ${SOAK_DATA}/cue.wav
    COMMAND sox -n -r 44100 -c 1 -b 16 ${SOAK_DATA}/silence.wav trim 0 35
    COMMAND lame --quiet -t -b 128 --cbr -m m ${SOAK_DATA}/programme.wav ${SOAK_DATA}/soak_programme.mp3
    COMMAND lame --quiet -t -b 128 --cbr -m m ${SOAK_DATA}/cue.wav ${SOAK_DATA}/soak_cue.mp3
    COMMAND lame --quiet -t -b 128 --cbr -m m ${SOAK_DATA}/silence.wav ${SOAK_DATA}/soak_silence.mp3
    VERBATIM)
add_custom_target(engine_soak_data DEPENDS ${SOAK_MP3S})

rz_add_bench(EngineSoak SOURCES ${CMAKE_CURRENT_LIST_DIR}/EngineSoak.cpp LIBS rz_test_support)
target_compile_definitions(EngineSoak PRIVATE RZ_SOAK_DATA_DIR="${SOAK_DATA}")
add_dependencies(EngineSoak engine_soak_data)

# The whole engine against an unpaced local server on the test sound device:
# the longest event-loop gap and the peak memory (bench/measure_burst.sh).
rz_add_bench(EngineBurst SOURCES ${CMAKE_CURRENT_LIST_DIR}/EngineBurst.cpp)
