# The sound output layer: its block queue (no device needed) and PortAudio
# itself on the test sound device (scripts/sound-device.sh).
rz_add_test(PortAudioQueueTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/PortAudioQueueTest.cpp)
# A stuck sound server fails these within two minutes, not at ctest's limit.
rz_add_test(PortAudioDeviceTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/PortAudioDeviceTest.cpp
            PROPERTIES TIMEOUT 120 ${RZ_SOUND_DEVICE_LOCK})
