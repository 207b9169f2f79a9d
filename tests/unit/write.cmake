# The write phase. The journal's text and the commit protocol over the model file system
# (the explorer) are platform-free and build in both presets; the Win32 file system runs
# under Wine, against files held open by a second handle.
tolbex_test(write_journal_text_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/write_journal_text_test.cpp LIBS tolbex_write)
tolbex_test(write_win32_fs_test WINDOWS
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/write_win32_fs_test.cpp LIBS tolbex_update)
# The explorer: every interference and every pair of them at every operation, over the
# model file system. Native only, under the sanitizers; it prints its scenario count.
if(NOT WIN32)
    tolbex_test(write_explorer_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/write_explorer_test.cpp LIBS tolbex_write)
endif()
if(TARGET write_explorer_test)
    # Some hundreds of thousands of scenarios on two threads: minutes under the sanitizers.
    set_tests_properties(write_explorer_test PROPERTIES TIMEOUT 1500)
endif()
