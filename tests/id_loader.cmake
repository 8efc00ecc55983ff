# The Station ID loader. Its fixtures are built by the test itself: container
# bytes in memory, and files from sox and lame in a temporary folder.
rz_add_test(IDLoaderTest SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/IDLoaderTest.cpp)
