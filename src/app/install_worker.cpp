// The install worker thread, its posts to the window, and the end of an installation on
// the window thread: shortcuts and launch, the failure box, or what a stop leaves.
#include "app/install_worker.h"

#include <shlobj.h>
#include <bcrypt.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "app/launcher.h"
#include "app/shortcut.h"
#include "common/handles.h"
#include "common/install_names.h"
#include "common/path_rules.h"
#include "location/install_dir.h"
#include "location/validation.h"
#include "log/log.h"

namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kBoxCaption = L"Tolbex";
constexpr const wchar_t* kAbortedLine =
    L"[installer] installatie afgebroken door een onverwachte fout";
constexpr const wchar_t* kStoppedLine = L"[installer] installatie gestopt";
// How often, and how far apart, the worker posts its result before it sends it instead.
constexpr int kPostTries = 5;
constexpr DWORD kPostPauseMs = 200;
// The least time between two progress posts: about ten a second is smooth to the eye and
// costs the download nothing.
constexpr ULONGLONG kProgressPauseMs = 100;
constexpr const wchar_t* kDownloadFailedText =
    L"Tolbex kon niet worden gedownload. Controleer je internet en probeer het opnieuw.\n\n"
    L"Tolbex could not be downloaded. Check your internet connection and try again.";
constexpr const wchar_t* kProxySignInText =
    L"Het netwerk gaat via een proxy die om een aanmelding vraagt die de installatie niet kan "
    L"geven. Vraag de beheerder van het netwerk om toegang en probeer het opnieuw.\n\n"
    L"The network's proxy asks for a sign-in the installer cannot give. Ask the network's "
    L"administrator for access, then try again.";
constexpr const wchar_t* kFolderBusyText =
    L"Er is al een andere installatie van Tolbex bezig in deze map. Wacht tot die klaar is "
    L"en probeer het dan opnieuw.\n\n"
    L"Another installation of Tolbex is busy in this folder. Wait until it has finished, "
    L"then try again.";
constexpr const wchar_t* kFolderNotWrittenText =
    L"De map kon niet worden beschreven. Probeer het opnieuw.\n\n"
    L"The folder could not be written. Try again.";

// The codes of a file that another program holds open (sharing and lock violations, and
// the access refused to a file that is mapped or marked for deletion).
bool IsHeld(unsigned long code) {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
           code == ERROR_ACCESS_DENIED;
}

// Names the file: the player can close what holds it.
WideString FolderNotWrittenText(const InstallFailure& failure) {
    if (failure.file.empty())
        return kFolderNotWrittenText;
    const WideString& file = failure.file;
    if (IsHeld(failure.code)) {
        return L"De map kon niet worden beschreven: het bestand\n" + file +
               L"\nwordt vastgehouden door een ander programma. Sluit dat programma en probeer "
               L"het opnieuw.\n\nThe folder could not be written: the file\n" +
               file + L"\nis held by another program. Close that program and try again.";
    }
    const WideString code = std::to_wstring(failure.code);
    return L"De map kon niet worden beschreven: het bestand\n" + file + L"\n(fout " + code +
           L"). Probeer het opnieuw.\n\nThe folder could not be written: the file\n" + file +
           L"\n(error " + code + L"). Try again.";
}

// Both shortcuts exist and the "klaar" line is written before the launcher starts, so
// a launcher that looks for its shortcut or a reader of the log sees them in order.
void CompleteInstallation(HWND window) {
    const WideString target = LauncherPathIn(InstallDir);
    CreateShortcutIn(FOLDERID_Desktop, target);
    CreateShortcutIn(FOLDERID_Programs, target);
    LogLine(L"[installer] klaar in %s", InstallDir.c_str());
    StartLauncher();
    DestroyWindow(window);
}

// The busy state lasts while the box is open, so the close box stays refused.
void ReportFailure(HWND window, const WideString& text) {
    MessageBoxW(window, text.c_str(), kBoxCaption, MB_OK | MB_ICONERROR);
    DestroyWindow(window);
}

// True when folder holds nothing but the marker (or nothing at all); an error counts as
// something else being there.
bool HoldsOnlyMarker(const WideString& folder) {
    std::error_code error;
    for (fs::directory_iterator it(fs::path(folder), error), end; !error && it != end;
         it.increment(error)) {
        if (!EqualsAsciiNoCase(it->path().filename().wstring(), WideString(kMarkerFileName)))
            return false;
    }
    return !error;
}

// The worker's side of the progress and transfer posts: which count this is, and when it
// last posted.
struct ProgressPoster {
    InstallRun& run;
    WORD count = 0;
    ULONGLONG lastPostMs = 0;
};

// On the worker thread, from inside the fetch. A share that comes sooner than the pause
// after the last post is dropped, a milestone never is: the window always sees a new
// count begin, each file's part filled (also when the next file stalls at once) and
// every count that completes end full. A post that fails (a full queue) only costs the
// window one step of its bar.
void PostProgress(void* context, std::uint32_t share, bool milestone) {
    auto& poster = *static_cast<ProgressPoster*>(context);
    if (milestone && share == 0)
        ++poster.count;
    const ULONGLONG now = GetTickCount64();
    if (!milestone && now - poster.lastPostMs < kProgressPauseMs)
        return;
    poster.lastPostMs = now;
    PostMessageW(poster.run.window, WM_INSTALL_PROGRESS, MAKEWPARAM(share, poster.count),
                 poster.run.token);
}

// On the worker thread. One post stands for every report that waits, so the window's
// queue holds at most one of them however fast the bytes come.
void PostTransfer(void* context, const TransferReport& report) {
    InstallRun& run = static_cast<ProgressPoster*>(context)->run;
    bool first = false;
    {
        const std::lock_guard<std::mutex> guard(run.mutex);
        auto& waiting = run.transfers;
        first = waiting.empty();
        const TimedTransfer timed{report, GetTickCount64()};
        if (!first && report.stage == TransferStage::kReceiving &&
            waiting.back().report.stage == TransferStage::kReceiving) {
            waiting.back() = timed;
        } else {
            waiting.push_back(timed);
        }
    }
    if (first)
        PostMessageW(run.window, WM_INSTALL_TRANSFER, 0, run.token);
}

// Nothing may escape the thread procedure: an exception there ends the process without a
// word, and the window would never learn the result. The line is best effort, because
// the cause (the allocator, the log's own mutex) may make logging fail as well.
bool InstallCatchingAll(InstallRun& run) {
    try {
        ProgressPoster poster{run};
        UpdateProgress progress;
        progress.report = PostProgress;
        progress.context = &poster;
        progress.transfer = PostTransfer;
        progress.stop = &run.stop;
        return InstallFromServers(&progress, &run.failure);
    } catch (...) {
        try {
            LogLine(kAbortedLine);
        } catch (...) {
        }
        return false;
    }
}

// A post fails only when the window's queue is full (10,000 posted messages, for
// example flooded by another program) or the window is gone. A few tries give a full
// queue time to drain; after that the result goes by SendMessageW, which bypasses the
// posted-message queue: the window thread handles it the next time it looks for
// messages, while this thread waits (through the failure box, if one is shown, which is
// harmless since the worker has nothing left to do). A window that is gone learns
// nothing, because nobody is left to tell.
void ReportResult(const InstallRun& run, bool installed) {
    const WPARAM result = installed ? 1 : 0;
    for (int i = 0; i < kPostTries; ++i) {
        if (PostMessageW(run.window, WM_INSTALL_DONE, result, run.token))
            return;
        Sleep(kPostPauseMs);
    }
    SendMessageW(run.window, WM_INSTALL_DONE, result, run.token);
}

// Random, so that no other program (nor a stray post with 0 or 1) can end a run. Should
// the system's generator fail, the tick count still differs from such posts.
LPARAM NewDoneToken() {
    LPARAM token = 0;
    if (!BcryptSucceeded(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&token), sizeof token,
                                         BCRYPT_USE_SYSTEM_PREFERRED_RNG)) ||
        token == 0) {
        token = static_cast<LPARAM>(GetTickCount64() | 2);
    }
    return token;
}

// The thread's own reference to the run: the window may be gone (and its reference with
// it) before the worker ends.
DWORD WINAPI WorkerThread(void* parameter) {
    const std::unique_ptr<std::shared_ptr<InstallRun>> run(
        static_cast<std::shared_ptr<InstallRun>*>(parameter));
    RunInstallWorker(**run);
    return 0;
}

}  // namespace

std::vector<TimedTransfer> TakeTransferReports(InstallRun& run) {
    const std::lock_guard<std::mutex> guard(run.mutex);
    return std::exchange(run.transfers, {});
}

void RunInstallWorker(InstallRun& run) {
    ReportResult(run, InstallCatchingAll(run));
}

bool StartInstallWorker(const std::shared_ptr<InstallRun>& run) {
    run->token = NewDoneToken();
    auto parameter = std::make_unique<std::shared_ptr<InstallRun>>(run);
    const KernelHandle thread(CreateThread(nullptr, 0, WorkerThread, parameter.get(), 0, nullptr));
    if (!thread)
        return false;
    parameter.release();  // the thread's now
    return true;
}

DWORD WINAPI InstallWorker(void* parameter) {
    InstallRun run;
    run.token = reinterpret_cast<LPARAM>(parameter);
    RunInstallWorker(run);
    return 0;
}

void FinishInstallation(HWND window, bool succeeded, const InstallFailure& failure) {
    if (succeeded) {
        CompleteInstallation(window);
    } else if (failure.folderNotWritten) {
        ReportFailure(window, FolderNotWrittenText(failure));
    } else if (failure.proxySignIn) {
        ReportFailure(window, kProxySignInText);
    } else {
        ReportFailure(window, kDownloadFailedText);
    }
}

void RemoveWhatTheRunMade(bool folderExisted, bool markerExisted) {
    if (!markerExisted && HoldsOnlyMarker(InstallDir))
        DeleteFileW(PathJoin(InstallDir, kMarkerFileName).c_str());
    // Succeeds only when nothing is left in it.
    if (!folderExisted)
        RemoveDirectoryW(InstallDir.c_str());
}

void FinishStoppedInstallation(HWND window) {
    LogLine(kStoppedLine);
    DestroyWindow(window);
}

void FinishFolderBusy(HWND window) {
    ReportFailure(window, kFolderBusyText);
}
