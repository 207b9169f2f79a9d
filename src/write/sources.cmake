# The write phase: the commit protocol (platform-free templates over a file system), the
# journal's text, and over Win32 the file system with its hold retries, the write phase,
# recovery and the install folder's lock.
add_library(tolbex_write STATIC ${CMAKE_CURRENT_LIST_DIR}/journal_text.cpp)
target_link_libraries(tolbex_write PUBLIC tolbex_common)
if(WIN32)
    target_sources(tolbex_write PRIVATE
        ${CMAKE_CURRENT_LIST_DIR}/win32_fs.cpp
        ${CMAKE_CURRENT_LIST_DIR}/write_phase.cpp
        ${CMAKE_CURRENT_LIST_DIR}/write_recovery.cpp
        ${CMAKE_CURRENT_LIST_DIR}/folder_lock.cpp
        ${CMAKE_CURRENT_LIST_DIR}/install_folder.cpp)
    target_link_libraries(tolbex_write PUBLIC tolbex_crypto tolbex_log tolbex_location
        ${TOLBEX_WIN_LIBS})
endif()
