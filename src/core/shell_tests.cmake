# Portable shell logic: no window, no Qt.
quvo_add_test(shell_core_test LABELS shell
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/pending_links_test.cpp
  LIBS quvo_core)
