# The application shell: the real main window under the offscreen platform,
# each test process with its own temporary XDG_DATA_HOME (AppTestSupport).
foreach(name AppPrefsTest AppWindowTest AppStationIDTest AppOutputTest AppMeterTest)
    rz_add_test(${name}
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp
                ${CMAKE_CURRENT_LIST_DIR}/AppTestSupport.cpp
                ${CMAKE_CURRENT_LIST_DIR}/AppTestSupport.h
        LIBS app_lib)
endforeach()
