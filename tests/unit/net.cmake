# URL splitting on WinHTTP, under Wine (the fetches themselves: tests/e2e/http_get_test.py).
tolbex_test(net_http_get_test WINDOWS SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_http_get_test.cpp
    LIBS tolbex_net)
# The fetch's deadlines as arithmetic on a made-up clock (platform-free, both presets).
tolbex_test(net_fetch_deadline_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_fetch_deadline_test.cpp
    LIBS tolbex_net_rules)
