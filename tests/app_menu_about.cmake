# The menu bar and the About window; the icon comes from the program's resources.
rz_add_test(AppMenuAboutTest
    SOURCES AppMenuTest.cpp AppAboutTest.cpp ${PROJECT_SOURCE_DIR}/resources/resources.qrc
    LIBS app_lib)
