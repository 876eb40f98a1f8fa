# Portable shell logic: no window, no Qt.
quvo_add_test(shell_core_test LABELS shell
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/access_control_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/asset_origin_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pending_links_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shell_commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tray_text_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window_state_test.cpp
  LIBS quvo_core)
target_compile_definitions(shell_core_test PRIVATE QUVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
