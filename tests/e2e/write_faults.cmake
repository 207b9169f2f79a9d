# The write phase under faults: an I/O fault sweep and a kill sweep through
# write_fault_probe.exe (a fixture: the test mode's installation with its write calls
# watched in its import table), and a real full disk (a small tmpfs) through TolbexSetup.exe. All serve
# on the demo deployment's fixed ports. And a crash sweep of the whole write phase.
if(WIN32)
    tolbex_e2e(write_faults_test write_faults_test.py TIMEOUT 1800 RESOURCE_LOCK demo_ports)
    tolbex_e2e(full_disk_test full_disk_test.py TIMEOUT 600 RESOURCE_LOCK demo_ports)
    # A killed wineserver (strace) before each rename and delete of the write phase, in a
    # private copy of the prefix, each crash followed by three runs that repair it; and
    # each crash with a complete journal followed by the quarantine of a file still
    # waiting, then the launch road and the test mode, which take the commit back.
    tolbex_e2e(crash_sweep_test crash_sweep_test.py TIMEOUT 2700 RESOURCE_LOCK demo_ports)
endif()
# Held files through TolbexSetup.exe: an update beside a scanner (tests/scanner.exe), a
# scanner that quarantines a new file once it is in place, and a recovery that meets a
# held file or an unreadable journal, in the test mode and on the launch road.
if(WIN32)
    tolbex_e2e(held_files_test held_files_test.py TIMEOUT 900 RESOURCE_LOCK demo_ports)
endif()
