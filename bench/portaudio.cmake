# The sound output layer's hot paths, without a device: the audio callback's
# work per block and the event loop's AddFloatAudioStereo.
rz_add_bench(PortAudioBench SOURCES ${CMAKE_CURRENT_LIST_DIR}/PortAudioBench.cpp)
