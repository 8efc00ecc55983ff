# The engine's event loop while its JACK server is killed at a chosen moment
# and started again (EngineServerKill, one scenario a run), for the default
# output (ALSA over JACK) and for the JACK server's own device. Run by hand:
#   cmake --build <build dir> --target measure_server_kill
# or bench/measure_server_kill.sh directly for its options (--runs, --where, ...).
#
# The stream: 30 s of noise with a slow tremolo, a 128 kbps CBR MP3 without a
# tag frame, so that the benchmark can send it over and over at its bit rate.
set(SERVER_KILL_DATA ${CMAKE_CURRENT_BINARY_DIR}/server_kill)
set(SERVER_KILL_STREAM ${SERVER_KILL_DATA}/stream.mp3)
add_custom_command(
    OUTPUT ${SERVER_KILL_STREAM}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${SERVER_KILL_DATA}
    COMMAND sox -R -n -r 44100 -c 2 -b 16 ${SERVER_KILL_DATA}/stream.wav synth 30 pinknoise vol 0.3
            tremolo 0.5 60
    COMMAND lame --quiet -t --cbr -b 128 ${SERVER_KILL_DATA}/stream.wav ${SERVER_KILL_STREAM}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${SERVER_KILL_DATA}/stream.wav
    VERBATIM)
add_custom_target(server_kill_data DEPENDS ${SERVER_KILL_STREAM})

rz_add_bench(EngineServerKill
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/EngineServerKill.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/LoopStallSampler.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/LoopStallSampler.h
             LIBS rz_test_support)
target_compile_definitions(EngineServerKill PRIVATE RZ_SERVER_KILL_STREAM="${SERVER_KILL_STREAM}")
add_dependencies(EngineServerKill server_kill_data)
# The engine's watch for a chosen output runs the lister beside the program.
add_dependencies(EngineServerKill QuilmetRovoduzudired-outputs)
add_custom_command(TARGET EngineServerKill POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:QuilmetRovoduzudired-outputs>
            $<TARGET_FILE_DIR:EngineServerKill>
    VERBATIM)

add_custom_target(measure_server_kill
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/measure_server_kill.sh
            --harness $<TARGET_FILE:EngineServerKill>
    USES_TERMINAL
    VERBATIM)
add_dependencies(measure_server_kill EngineServerKill)
