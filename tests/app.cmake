# The application shell: the real main window under the offscreen platform,
# each test process with its own temporary XDG_DATA_HOME (AppTestSupport).
foreach(name AppPrefsTest AppWindowTest AppStationIDTest AppOutputTest AppMeterTest)
    set(extra)
    if(name STREQUAL "AppStationIDTest")
        # A decimal comma, so that the Station ID lines show they follow the
        # system's separator.
        set(extra PROPERTIES ENVIRONMENT_MODIFICATION "LC_NUMERIC=set:de_DE.UTF-8")
    endif()
    rz_add_test(${name}
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp
        LIBS app_lib
        ${extra})
endforeach()
