// Installing into InstallDir from the compiled-in update servers, in order.
#pragma once

#include "common/types.h"
#include "update/update_progress.h"

// Why an installation failed, for a message that names the cause.
struct InstallFailure {
    // Every server that answered delivered a release that was checked whole, and the
    // last one's write into the folder failed (or an earlier update's repair could not
    // finish): the folder, not the connection, is the cause. file is the file it failed
    // on (its full path), code the Windows error code.
    bool folderNotWritten = false;
    WideString file;
    unsigned long code = 0;
    // No server was reached, and the network's proxy asked at least one of them for a
    // sign-in (407) the installer cannot give: the proxy, not the internet, is the cause.
    bool proxySignIn = false;
    // The caller's stop request ended it (UpdateProgress::stop) before the commit began.
    bool stopped = false;
};

// True at the first server whose run put every file of its release in place and after
// which the launcher exists in InstallDir; logs "[installer] via %s niet gelukt" for each
// server that failed. A failed run leaves InstallDir as it was, so the next server starts
// from the same folder. progress, when given, hears each server's run in turn (see
// update_progress.h): a run that reaches its files starts its count at 0 again.
// Each run fetches its files in pieces (piece_download.h), the first server's run with the
// second server serving beside it what its own signed manifest lists alike; a file that
// fails on one server goes on from the other within that run.
// failure, when given, says why a false result came (update_progress.h has what a stop
// does; the servers' transfer reports come through progress->transfer).
bool InstallFromServers(const UpdateProgress* progress = nullptr,
                        InstallFailure* failure = nullptr);
