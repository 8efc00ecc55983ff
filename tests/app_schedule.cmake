# The schedule page and the clock duties. The TLS case needs a certificate for
# 127.0.0.1, made here at build time and trusted by the test alone.
find_program(RZ_OPENSSL openssl REQUIRED)
set(RZ_SCHEDULE_TLS_DIR ${RZ_TEST_DATA_DIR}/schedule-tls)
add_custom_command(
    OUTPUT ${RZ_SCHEDULE_TLS_DIR}/cert.pem ${RZ_SCHEDULE_TLS_DIR}/key.pem
    COMMAND ${CMAKE_COMMAND} -E make_directory ${RZ_SCHEDULE_TLS_DIR}
    COMMAND ${RZ_OPENSSL} req -x509 -newkey rsa:2048 -nodes -days 3650 -subj /CN=127.0.0.1
            -addext subjectAltName=IP:127.0.0.1 -keyout ${RZ_SCHEDULE_TLS_DIR}/key.pem
            -out ${RZ_SCHEDULE_TLS_DIR}/cert.pem
    COMMENT "Making the schedule test's TLS certificate"
    VERBATIM)
add_custom_target(app_schedule_fixtures
    DEPENDS ${RZ_SCHEDULE_TLS_DIR}/cert.pem ${RZ_SCHEDULE_TLS_DIR}/key.pem)

rz_add_test(AppScheduleTest
    SOURCES AppScheduleTest.cpp
    LIBS app_lib)
add_dependencies(AppScheduleTest app_schedule_fixtures)
