// The download part of an installation: the compiled-in update servers, one after the
// other, until one of them has delivered the launcher.
#include "update/install_servers.h"

#include <iterator>

#include "common/install_names.h"
#include "common/path_rules.h"
#include "deployment_data.h"
#include "location/install_dir.h"
#include "log/log.h"
#include "net/proxy_config.h"
#include "update/release_download.h"
#include "update/update_run.h"

namespace {

// The deployment's two servers, in the order they are tried. No path and no trailing
// "/": the run appends "/update/..." directly.
constexpr const wchar_t* kUpdateServerList[] = {TOLBEX_UPDATE_SERVER_1, TOLBEX_UPDATE_SERVER_2};

// Success needs both: this run committed every file of its release (filesChanged is set
// only then; a run that failed anywhere changed nothing), and the launcher is there
// afterwards. A launcher left by an earlier install does not make a failed run count.
// An installation writes whatever release the server has (apply), even one of the
// version the installer counts as installed or an older one (force).
bool ServerDelivered(const WideString& server, const UpdateProgress* progress,
                     ReleaseDownload& download, InstallFailure& failure, bool& leftForRecovery) {
    const UpdateResult result =
        RunUpdate(server, InstallDir, /*apply=*/true, /*force=*/true, progress, &download);
    leftForRecovery = result.leftForRecovery;
    failure.stopped = result.stopped;
    failure.proxySignIn = failure.proxySignIn || result.proxySignIn;
    if (result.serverReached) {
        failure.folderNotWritten = result.writeFailure.call != nullptr;
        failure.file = result.writeFailure.path;
        failure.code = result.writeFailure.code;
    }
    // PathExists counts a failing status query as absent: the next server is tried.
    return result.filesChanged && PathExists(LauncherPathIn(InstallDir));
}

// The proxy's notes (which proxy, which failed) as log lines.
void LogProxyNote(const WideString& line) {
    LogLine(L"%s", line.c_str());
}

}  // namespace

bool InstallFromServers(const UpdateProgress* progress, InstallFailure* failure) {
    SetProxyNoteSink(LogProxyNote);
    InstallFailure outcome;
    // Shared by the servers' runs: what one server delivered is not fetched again from the
    // next. Whatever it still holds when the installation fails or stops, it removes.
    if (!EnteredInstallDir || !EqualsAsciiNoCase(EnteredInstallDir->path(), InstallDir))
        return false;  // no road entered the folder: nothing may be written into it
    ReleaseDownload download(*EnteredInstallDir);
    for (std::size_t i = 0; i < std::size(kUpdateServerList); ++i) {
        const wchar_t* server = kUpdateServerList[i];
        if (i > 0)
            TellStage(progress, TransferStage::kNextServer, i);
        TellStage(progress, TransferStage::kConnecting, i);
        download.SetServer(i);
        // The first server's release, with the next one serving the pieces its own signed
        // manifest lists alike; a later server's alone.
        download.UsePieces(i + 1 < std::size(kUpdateServerList) ? kUpdateServerList[i + 1] : L"");
        bool leftForRecovery = false;
        if (ServerDelivered(server, progress, download, outcome, leftForRecovery))
            return true;
        // A commit whose undo stopped left the folder to the next start's recovery: the next
        // server's files must not be written over its temporary files.
        if (leftForRecovery)
            break;
        if (outcome.stopped || StopRequested(progress)) {
            outcome.stopped = true;
            break;
        }
        LogLine(L"[installer] via %s niet gelukt", server);
    }
    // A server that was reached failed for a reason of its own, not the proxy's.
    if (outcome.folderNotWritten)
        outcome.proxySignIn = false;
    if (failure)
        *failure = outcome;
    return false;
}
