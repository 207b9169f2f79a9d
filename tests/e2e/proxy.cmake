# The player's proxy through the real exe: tinyproxy on loopback (started by the test with
# a config of its own), nginx on the demo deployment's ports, the window's failure box on
# a screen of its own, and a configuration script in a Wine prefix copied for the test.
if(WIN32)
    tolbex_e2e(proxy_test proxy_test.py TIMEOUT 1500)
    set_tests_properties(proxy_test PROPERTIES
        RESOURCE_LOCK "default_install;tolbex_window;demo_ports")
endif()
