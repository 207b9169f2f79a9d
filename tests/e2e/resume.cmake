# How a file travels (release_download.h) end to end: cuts, stalls and wrong answers to a
# Range, resumes on the same and the next server, files reused across servers, signed
# sizes. resume_probe.exe (an installation's downloads across servers on any base URLs)
# against the hostile server's ranged file server on free ports; one stall waits out the
# receive time-out.
if(WIN32)
    add_executable(resume_probe ${CMAKE_CURRENT_LIST_DIR}/resume_probe.cpp)
    target_link_libraries(resume_probe PRIVATE tolbex_update)
    target_link_options(resume_probe PRIVATE -static -municode)
    tolbex_e2e(resume_test resume_test.py TIMEOUT 900)
endif()

# An installation's files in pieces from two servers at once (piece_download.h): the same
# probe with --pieces against two ranged servers; a second server that may not serve a
# file, a server going down mid-piece, cuts the signed size decides, a stop.
if(WIN32)
    tolbex_e2e(pieces_test pieces_test.py TIMEOUT 600)
endif()
