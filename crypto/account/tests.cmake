quvo_add_test(olm_account_test LABELS olm
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/account_test.cpp
  LIBS quvo_crypto)
