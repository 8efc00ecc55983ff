# A Station ID load against the whole window relaying a local stream to the
# test sound device (StationIDReload; run by hand with that device up). The
# stream is the soak's minute of programme (engine.cmake).
rz_add_bench(StationIDReload SOURCES ${CMAKE_CURRENT_LIST_DIR}/StationIDReload.cpp
             LIBS app_lib rz_test_support)
target_compile_definitions(StationIDReload PRIVATE RZ_SOAK_DATA_DIR="${SOAK_DATA}")
add_dependencies(StationIDReload engine_soak_data)

# The peak memory of a Station ID load for the largest sounds the loader
# accepts (StationIDMemory; no device needed).
rz_add_bench(StationIDMemory SOURCES ${CMAKE_CURRENT_LIST_DIR}/StationIDMemory.cpp
             LIBS rz_test_support)
