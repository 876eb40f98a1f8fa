quvo_add_test(megolm_test LABELS olm
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/group_test.cpp
  LIBS quvo_crypto)
