# The sound output layer: its block queue (no device needed) and PortAudio
# itself on the test sound device (scripts/sound-device.sh).
rz_add_test(PortAudioQueueTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/PortAudioQueueTest.cpp)
rz_add_test(PortAudioDeviceTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/PortAudioDeviceTest.cpp)
