# The known-folder queries of shell32 are the oracle for the per-user folders.
target_link_libraries(base_folders_numbered_folders_test PRIVATE shell32 ole32 uuid)
