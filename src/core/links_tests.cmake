# Links, URL parsing and the credential store (portable core).
find_package(ICU 70 REQUIRED COMPONENTS uc i18n)
target_link_libraries(quvo_core PUBLIC ICU::uc ICU::i18n)
# The link filter's allowed hosts follow the product's web host.
if(NOT DEFINED QUVO_WEB_HOST)
  set(QUVO_WEB_HOST "quvo.app")
endif()
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/link_filter.cpp
  PROPERTIES COMPILE_DEFINITIONS "QUVO_WEB_HOST=\"${QUVO_WEB_HOST}\"")

quvo_add_test(url_test LABELS shell SOURCES ${CMAKE_CURRENT_LIST_DIR}/url_test.cpp LIBS quvo_core)
target_compile_definitions(url_test PRIVATE QUVO_URL_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/testdata")
quvo_add_test(link_test LABELS shell
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/link_filter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/link_intake_test.cpp
  LIBS quvo_core)
quvo_add_test(db_key_test LABELS shell SOURCES ${CMAKE_CURRENT_LIST_DIR}/db_key_test.cpp LIBS quvo_core)
quvo_add_test(external_link_test LABELS shell SOURCES ${CMAKE_CURRENT_LIST_DIR}/external_link_test.cpp LIBS quvo_core)
quvo_add_test(launch_message_test LABELS shell SOURCES ${CMAKE_CURRENT_LIST_DIR}/launch_message_test.cpp LIBS quvo_core)
quvo_add_test(desktop_entry_test LABELS shell SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_entry_test.cpp LIBS quvo_core)
quvo_add_test(db_key_commands_test LABELS shell SOURCES ${CMAKE_CURRENT_LIST_DIR}/db_key_commands_test.cpp LIBS quvo_core)
quvo_add_test(app_links_test LABELS shell SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_links_test.cpp LIBS quvo_core)
target_compile_definitions(app_links_test PRIVATE QUVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
