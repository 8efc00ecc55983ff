# The application's readers of outside text, built from the application's own
# sources with Qt Core alone: the preferences file and the schedule page.
set(RZ_APP_DIR ${PROJECT_SOURCE_DIR}/app)
rz_add_fuzzer(fuzz_prefs SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_prefs.cpp ${RZ_APP_DIR}/Prefs.cpp)
rz_add_fuzzer(fuzz_schedule_page
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_schedule_page.cpp ${RZ_APP_DIR}/SchedulePage.cpp)
target_include_directories(fuzz_prefs PRIVATE ${RZ_APP_DIR})
target_include_directories(fuzz_schedule_page PRIVATE ${RZ_APP_DIR})
