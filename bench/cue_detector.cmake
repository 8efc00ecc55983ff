# Throughput of CueDetector::Process over decoded-frame-sized buffers.
rz_add_bench(cue_detector_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/CueDetectorBench.cpp)
target_include_directories(cue_detector_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
