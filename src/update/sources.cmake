# The update engine. The manifest scanners, the journal's text and the progress share are
# platform-free; the update run, the write phase and its recovery, the file replacement,
# the folder lock and the server loop are Windows-bound.
add_library(tolbex_update STATIC ${CMAKE_CURRENT_LIST_DIR}/manifest_scan.cpp
    ${CMAKE_CURRENT_LIST_DIR}/update_progress.cpp
    ${CMAKE_CURRENT_LIST_DIR}/piece_plan.cpp
    ${CMAKE_CURRENT_LIST_DIR}/journal_text.cpp)
target_link_libraries(tolbex_update PUBLIC tolbex_common)
if(WIN32)
    target_sources(tolbex_update PRIVATE
        ${CMAKE_CURRENT_LIST_DIR}/file_replace.cpp
        ${CMAKE_CURRENT_LIST_DIR}/write_phase.cpp
        ${CMAKE_CURRENT_LIST_DIR}/release_download.cpp
        ${CMAKE_CURRENT_LIST_DIR}/piece_download.cpp
        ${CMAKE_CURRENT_LIST_DIR}/write_recovery.cpp
        ${CMAKE_CURRENT_LIST_DIR}/folder_lock.cpp
        ${CMAKE_CURRENT_LIST_DIR}/update_run.cpp
        ${CMAKE_CURRENT_LIST_DIR}/signature_fetch.cpp
        ${CMAKE_CURRENT_LIST_DIR}/install_servers.cpp)
    target_link_libraries(tolbex_update PUBLIC tolbex_net tolbex_crypto tolbex_log tolbex_location
        ${TOLBEX_WIN_LIBS})
endif()
