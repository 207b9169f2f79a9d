# One installer per folder (two runs at once, a run that gives up waiting) and a name
# listed twice, through TolbexSetup.exe --proef on the demo deployment's fixed ports; the
# launch road beside a run that gives up reads the registry value of a previous install.
# The locks are set here rather than through tolbex_e2e, whose argument list would split a
# list of locks.
if(WIN32)
    tolbex_e2e(one_installer_test one_installer_test.py TIMEOUT 1500)
    set_tests_properties(one_installer_test PROPERTIES
        RESOURCE_LOCK "demo_ports;default_install")
endif()
