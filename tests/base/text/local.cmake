# The narrow decoding once more under a multi-byte ANSI and OEM code page (932), which Wine takes
# from the locale; its tests for such code pages skip under a single-byte one.
add_test(NAME base_text_text_conversion_test_cp932 COMMAND base_text_text_conversion_test)
set_tests_properties(base_text_text_conversion_test_cp932 PROPERTIES
    ENVIRONMENT "LC_ALL=ja_JP.UTF-8" TIMEOUT 600)
