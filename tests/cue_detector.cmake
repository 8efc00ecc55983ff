# The cue detector: built signals (tests/Signals.h), and programme sound with
# cues through the MP3 codec (lame at 128 kbps, decoded by MP3Decoder).
rz_add_test(CueDetectorTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/CueDetectorTest.cpp)

# The codec fixtures: sound written by a generator of our own, then lame.
add_executable(CueDetectorFixtures ${CMAKE_CURRENT_LIST_DIR}/CueDetectorFixtures.cpp)
target_include_directories(CueDetectorFixtures PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/engine)
target_link_libraries(CueDetectorFixtures PRIVATE Qt6::Core)

set(CUE_FIXTURE_DIR ${CMAKE_CURRENT_BINARY_DIR}/cue_detector)
set(CUE_FIXTURES
    ${RZ_TEST_DATA_DIR}/cue-programme.mp3
    ${RZ_TEST_DATA_DIR}/cue-programme.txt
    ${RZ_TEST_DATA_DIR}/programme-10min.mp3)
add_custom_command(
    OUTPUT ${CUE_FIXTURES}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CUE_FIXTURE_DIR}
    COMMAND CueDetectorFixtures ${CUE_FIXTURE_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy ${CUE_FIXTURE_DIR}/cue-programme.txt ${RZ_TEST_DATA_DIR}
    COMMAND lame --quiet -b 128 -m m ${CUE_FIXTURE_DIR}/cue-programme.wav
            ${RZ_TEST_DATA_DIR}/cue-programme.mp3
    COMMAND lame --quiet -b 128 -m m ${CUE_FIXTURE_DIR}/programme-10min.wav
            ${RZ_TEST_DATA_DIR}/programme-10min.mp3
    COMMAND ${CMAKE_COMMAND} -E rm -f ${CUE_FIXTURE_DIR}/cue-programme.wav
            ${CUE_FIXTURE_DIR}/programme-10min.wav
    DEPENDS CueDetectorFixtures
    VERBATIM)
add_custom_target(cue_detector_fixtures DEPENDS ${CUE_FIXTURES})

rz_add_test(CueDetectorCodecTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/CueDetectorCodecTest.cpp)
add_dependencies(CueDetectorCodecTest cue_detector_fixtures)
