# The update engine. The scanners and the progress share are
# platform-free and build in both presets. (RunUpdate and the server loop run against real servers:
# tests/e2e/engine_tests.cmake.)
tolbex_test(update_manifest_scan_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_manifest_scan_test.cpp LIBS tolbex_update)
tolbex_test(update_update_progress_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_update_progress_test.cpp LIBS tolbex_update)
tolbex_test(update_piece_plan_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_piece_plan_test.cpp LIBS tolbex_update)
# The download explorer: the scheduler of the download in pieces over a simulated network,
# with every server fault at every piece boundary and in pairs. Native only, under the
# sanitizers, as the write explorer; it prints its scenario count.
if(NOT WIN32)
    tolbex_test(update_download_explorer_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_download_explorer_test.cpp LIBS tolbex_update)
endif()
if(TARGET update_download_explorer_test)
    # About 60,000 scenarios on two threads: a minute under the sanitizers, more on a loaded
    # machine.
    set_tests_properties(update_download_explorer_test PROPERTIES TIMEOUT 900)
endif()
