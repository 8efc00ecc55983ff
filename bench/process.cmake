# Whole-process measurements of the built program: start-up time, and CPU and
# memory while it relays a local stream, side by side with `mpg123 -o jack`
# playing the same stream to the same JACK server and with an empty Qt event
# loop (EmptyQtLoop: the floor), and with a bare Qt window of the program's
# libraries (BareWindow: the memory floor). Run by hand, like the other benchmarks:
#   cmake --build <build dir> --target measure_relay
# or bench/measure_relay.sh directly for its options (--seconds, --runs, ...).
add_executable(EmptyQtLoop ${CMAKE_CURRENT_LIST_DIR}/EmptyQtLoop.cpp)
target_link_libraries(EmptyQtLoop PRIVATE Qt6::Core)
add_executable(BareWindow ${CMAKE_CURRENT_LIST_DIR}/BareWindow.cpp)
target_link_libraries(BareWindow PRIVATE Qt6::Widgets Qt6::Network PkgConfig::PORTAUDIO)

add_custom_target(measure_relay
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/measure_relay.sh
            --program $<TARGET_FILE:QuilmetRovoduzudired>
            --floor $<TARGET_FILE:EmptyQtLoop>
            --window $<TARGET_FILE:BareWindow>
    USES_TERMINAL
    VERBATIM)
add_dependencies(measure_relay QuilmetRovoduzudired EmptyQtLoop BareWindow)
