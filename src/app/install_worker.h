// The install worker thread, and the end of an installation on the window thread.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "common/types.h"
#include "update/install_servers.h"
#include "update/update_progress.h"

// Posted by the worker to its window: wParam 1 when the installation succeeded, 0 when
// it failed or was stopped (InstallRun::failure says which); lParam the run's token. Any
// program can post this message number to the window, so the window obeys only the one
// carrying its token.
constexpr UINT WM_INSTALL_DONE = WM_APP + 1;

// Posted by the worker to its window while the files arrive, at most about ten times a
// second: the low word of wParam is the share received (update_progress.h, 0 to
// kProgressFull), the high word numbers the server runs that reached their files (1 for
// the first), so a new number starts the count again; lParam is the run's token, as for
// WM_INSTALL_DONE. The count's start (0), each file's end and the count's end
// (kProgressFull) are always posted.
constexpr UINT WM_INSTALL_PROGRESS = WM_APP + 2;

// Posted by the worker to its window when a transfer report waits in the run and none
// waited before: the window takes them all with TakeTransferReports. lParam the token.
constexpr UINT WM_INSTALL_TRANSFER = WM_APP + 3;

// A transfer report and the tick (GetTickCount64) it came at.
struct TimedTransfer {
    TransferReport report;
    ULONGLONG tick;
};

// One installation, shared by the window that started it and its worker thread (which is
// never joined, so neither may own it alone).
struct InstallRun {
    HWND window = nullptr;  // where the worker posts; null: the posting thread's own queue
    LPARAM token = 0;
    std::atomic<bool> stop{false};  // the window's stop request (update_progress.h)

    // Reports not yet taken by the window, oldest first; a receiving report replaces a
    // receiving one still waiting, every other stage is kept.
    std::mutex mutex;
    std::vector<TimedTransfer> transfers;

    // Why the run failed; written by the worker before WM_INSTALL_DONE, read after it.
    InstallFailure failure;
};

// The waiting reports, oldest first, and none left in the run. Window thread.
std::vector<TimedTransfer> TakeTransferReports(InstallRun& run);

// Runs InstallFromServers on InstallDir with run's stop flag, telling run.window how far
// it has come (WM_INSTALL_PROGRESS, WM_INSTALL_TRANSFER), fills run.failure and posts
// WM_INSTALL_DONE. An exception escaping the installation (an allocation failure, a mutex
// error) counts as a failed installation. Touches no window but run.window, to which it
// only posts, and initialises no COM.
void RunInstallWorker(InstallRun& run);

// Draws a fresh random token (never 0) into run and starts RunInstallWorker on a new
// thread whose handle is closed at once (it is never joined). False when the thread could
// not be created; GetLastError then tells why. Window thread only.
bool StartInstallWorker(const std::shared_ptr<InstallRun>& run);

// RunInstallWorker with no window: the parameter is the token, and every post goes to
// the calling thread's queue, where a window-less caller (the progress benchmark) reads
// them back. Returns 0.
DWORD WINAPI InstallWorker(void* parameter);

// The end of an installation, on the window thread; each destroys the window at its end.
// Success: the desktop and Start-menu shortcuts, the line "[installer] klaar in <dir>",
// the launcher. Failure: the error box (caption "Tolbex", stop icon) that names the cause:
// the folder and the file that could not be written when failure says so, else the
// network's proxy when it asked for a sign-in, else the download. Nothing that the update engine
// wrote is removed.
void FinishInstallation(HWND window, bool succeeded, const InstallFailure& failure);

// After a stop, under the folder's lock: the marker and the folder this run made, when
// nothing else is in the folder (folderExisted and markerExisted say what was there
// before the run). An installation that existed keeps every byte.
void RemoveWhatTheRunMade(bool folderExisted, bool markerExisted);

// After a stop: the line "[installer] installatie gestopt", then the window destroyed.
void FinishStoppedInstallation(HWND window);

// The box for a wait on another installer of the same folder that was given up, then
// the window destroyed.
void FinishFolderBusy(HWND window);
