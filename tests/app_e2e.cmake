# The whole program, end to end: the built executable against a stream server
# of the test's own, playing on the test sound device.
add_executable(AppEndToEndFixtures ${CMAKE_CURRENT_LIST_DIR}/AppEndToEndFixtures.cpp)
target_include_directories(AppEndToEndFixtures PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/engine)
target_link_libraries(AppEndToEndFixtures PRIVATE Qt6::Core)

set(E2E_WORK_DIR ${CMAKE_CURRENT_BINARY_DIR}/app_e2e)
set(E2E_DATA_DIR ${RZ_TEST_DATA_DIR}/e2e)
set(E2E_FIXTURES ${E2E_DATA_DIR}/stream.mp3 ${E2E_DATA_DIR}/steady.mp3
                 "${E2E_DATA_DIR}/Station ID.wav")
add_custom_command(
    OUTPUT ${E2E_FIXTURES}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${E2E_WORK_DIR} ${E2E_DATA_DIR}
    COMMAND AppEndToEndFixtures ${E2E_WORK_DIR}
    COMMAND lame --quiet -b 128 -m m ${E2E_WORK_DIR}/e2e-stream.wav ${E2E_DATA_DIR}/stream.mp3
    COMMAND lame --quiet -b 128 -m m ${E2E_WORK_DIR}/e2e-steady.wav ${E2E_DATA_DIR}/steady.mp3
    COMMAND ${CMAKE_COMMAND} -E copy "${E2E_WORK_DIR}/Station ID.wav" ${E2E_DATA_DIR}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${E2E_WORK_DIR}/e2e-stream.wav ${E2E_WORK_DIR}/e2e-steady.wav
    DEPENDS AppEndToEndFixtures
    VERBATIM)
add_custom_target(app_e2e_fixtures DEPENDS ${E2E_FIXTURES})

# The program as built, with one addition: it reports its output's device
# underflows to the test (DropoutReport.cpp), which can then tell a dropout of
# the test device from a fault.
add_executable(QuilmetRovoduzudiredReporting ${PROJECT_SOURCE_DIR}/app/main.cpp
               ${PROJECT_SOURCE_DIR}/resources/resources.qrc DropoutReport.cpp)
target_link_libraries(QuilmetRovoduzudiredReporting PRIVATE app_lib)
# It looks for its output lister beside itself, as the program does.
add_dependencies(QuilmetRovoduzudiredReporting QuilmetRovoduzudired-outputs)
add_custom_command(TARGET QuilmetRovoduzudiredReporting POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:QuilmetRovoduzudired-outputs>
            $<TARGET_FILE_DIR:QuilmetRovoduzudiredReporting>
    VERBATIM)

# Up to three runs of the program (SoundDevice::MaxAttempts) fit the timeout.
rz_add_test(AppEndToEndTest
    SOURCES AppEndToEndTest.cpp EngineTestApp.cpp
    PROPERTIES TIMEOUT 300 ${RZ_SOUND_DEVICE_LOCK})
target_compile_definitions(AppEndToEndTest PRIVATE
    RZ_PROGRAM="$<TARGET_FILE:QuilmetRovoduzudiredReporting>")
add_dependencies(AppEndToEndTest app_e2e_fixtures QuilmetRovoduzudiredReporting)
# The restart tests hear their own JACK server through a client of their own.
pkg_check_modules(RZ_TEST_JACK REQUIRED IMPORTED_TARGET jack)
target_link_libraries(AppEndToEndTest PRIVATE PkgConfig::RZ_TEST_JACK)
