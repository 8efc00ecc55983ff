# Whole-process measurements of the built program: start-up time, and CPU and
# memory while it relays a local stream, beside mpg123 decoding the same
# stream. Run by hand, like the other benchmarks:
#   cmake --build <build dir> --target measure_relay
# or bench/measure_relay.sh directly for its options (--seconds, --starts).
add_custom_target(measure_relay
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/measure_relay.sh
            --program $<TARGET_FILE:QuilmetRovoduzudired>
    USES_TERMINAL
    VERBATIM)
add_dependencies(measure_relay QuilmetRovoduzudired)
