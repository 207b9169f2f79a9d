# The HTTP client sits directly on WinHTTP; its rules (agent, time-outs, progress floor)
# are the platform-free header http_rules.h, shared with tolbex-publish check, and the
# arithmetic of its deadlines is platform-free too (fetch_deadline).
add_library(tolbex_net_rules STATIC ${CMAKE_CURRENT_LIST_DIR}/fetch_deadline.cpp)
target_link_libraries(tolbex_net_rules PUBLIC tolbex_common)
if(WIN32)
    add_library(tolbex_net STATIC ${CMAKE_CURRENT_LIST_DIR}/http_get.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/proxy_config.cpp)
    target_link_libraries(tolbex_net PUBLIC tolbex_common tolbex_net_rules ${TOLBEX_WIN_LIBS})
endif()
