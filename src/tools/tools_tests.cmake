# The asset packer refuses a page with an inline script and packs a clean build.
if(TARGET quvo_asset_pack)
  add_test(NAME asset_pack.packs_clean_build
    COMMAND quvo_asset_pack ${CMAKE_CURRENT_LIST_DIR}/testdata/clean
            ${CMAKE_CURRENT_BINARY_DIR}/asset_pack_clean.cpp)
  add_test(NAME asset_pack.refuses_inline_handler
    COMMAND quvo_asset_pack ${CMAKE_CURRENT_LIST_DIR}/testdata/inline
            ${CMAKE_CURRENT_BINARY_DIR}/asset_pack_inline.cpp)
  set_tests_properties(asset_pack.packs_clean_build PROPERTIES LABELS shell)
  set_tests_properties(asset_pack.refuses_inline_handler PROPERTIES LABELS shell
    PASS_REGULAR_EXPRESSION "/index.html has an event-handler attribute onerror on <img>")
endif()
