# Qt side of links, single instance and the credential store.
find_package(Qt6 REQUIRED COMPONENTS Core Network)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

add_library(quvo_links_qt STATIC
  ${CMAKE_CURRENT_LIST_DIR}/keychain_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/single_instance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xdg_deep_links.cpp)
target_link_libraries(quvo_links_qt PUBLIC quvo_core Qt6::Core Qt6::Network PkgConfig::LIBSECRET)

# Needs a Secret Service: run inside a private bus with a headless keyring.
add_executable(keychain_store_test ${CMAKE_CURRENT_LIST_DIR}/keychain_store_test.cpp)
target_link_libraries(keychain_store_test PRIVATE quvo_links_qt GTest::gtest GTest::gtest_main)
add_test(NAME keychain_store_test
  COMMAND ${PROJECT_SOURCE_DIR}/tests/keyring/with-keyring.sh $<TARGET_FILE:keychain_store_test>)
set_tests_properties(keychain_store_test PROPERTIES LABELS shell TIMEOUT 120)

quvo_add_test(single_instance_test LABELS shell
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/single_instance_test.cpp LIBS quvo_links_qt)
quvo_add_test(xdg_deep_links_test LABELS shell
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/xdg_deep_links_test.cpp LIBS quvo_links_qt)

if(TARGET quvo)
  target_link_libraries(quvo PRIVATE quvo_core Qt6::Network)
endif()
