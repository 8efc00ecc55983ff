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
# How the windows look, at the offscreen screen's 96 dpi and again on a
# 144 dpi screen (the offscreen platform's screen configuration).
set(RZ_HIGH_DPI_SCREEN ${RZ_TEST_DATA_DIR}/screen-144dpi.json)
file(WRITE ${RZ_HIGH_DPI_SCREEN} "{ \"screens\": [ { \"name\": \"high-dpi\", \"x\": 0, \"y\": 0, \"width\": 1600, \"height\": 1200, \"logicalDpi\": 144, \"logicalBaseDpi\": 96, \"dpr\": 1 } ] }\n")
foreach(dpi 96 144)
    set(name AppLookTest)
    set(extra)
    if(NOT dpi EQUAL 96)
        set(name AppLookTestAt${dpi}Dpi)
        set(extra PROPERTIES ENVIRONMENT_MODIFICATION
            "QT_QPA_PLATFORM=set:offscreen:configfile=${RZ_HIGH_DPI_SCREEN}")
    endif()
    rz_add_test(${name}
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppLookTest.cpp
        LIBS app_lib
        ${extra})
    if(NOT dpi EQUAL 96)
        target_compile_definitions(${name} PRIVATE RZ_LOOK_DPI=${dpi})
    endif()
endforeach()
# The start-up chain, run in a process of its own by a probe of the program's
# start-up for each environment the test gives it.
add_executable(AppStartupProbe ${CMAKE_CURRENT_LIST_DIR}/AppStartupProbe.cpp)
target_link_libraries(AppStartupProbe PRIVATE app_lib)
rz_add_test(AppStartupTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppStartupTest.cpp)
target_compile_definitions(AppStartupTest PRIVATE RZ_STARTUP_PROBE="$<TARGET_FILE:AppStartupProbe>")
add_dependencies(AppStartupTest AppStartupProbe)
