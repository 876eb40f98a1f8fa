# Launch at log-in and the self-update's portable parts.
target_link_libraries(quvo_core PUBLIC quvo_crypto)
quvo_add_test(autostart_entry_test LABELS shell
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/autostart_entry_test.cpp LIBS quvo_core)
quvo_add_test(updater_test LABELS shell SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_test.cpp LIBS quvo_core)
target_compile_definitions(updater_test PRIVATE
  QUVO_UPDATE_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/testdata/update")
