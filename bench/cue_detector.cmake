# Throughput of CueDetector::Process over decoded-frame-sized buffers.
rz_add_bench(cue_detector_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/CueDetectorBench.cpp
             LIBS rz_test_support)
