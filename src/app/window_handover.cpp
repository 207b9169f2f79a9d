// The session's window mutex and the hand-over to the window that holds it.
#include "app/window_handover.h"

#include <windows.h>

#include "app/installer_window.h"
#include "common/handles.h"

namespace {

// Exists while a window road runs in this session; a second start hands over to it.
constexpr const wchar_t* kWindowMutexName = L"Local\\TolbexSetupVenster";

// This process's hold on the session's window mutex, for as long as it runs.
KernelHandle WindowMutex;

// The open window, once it exists, restored and in front.
void BringOpenWindowForward() {
    if (const HWND open = FindWindowW(kInstallerClassName, nullptr)) {
        if (IsIconic(open))
            ShowWindow(open, SW_RESTORE);
        SetForegroundWindow(open);
    }
}

}  // namespace

bool HandOverToOpenWindow() {
    // reset() keeps the last-error value, which tells whether the mutex existed.
    WindowMutex.reset(CreateMutexW(nullptr, FALSE, kWindowMutexName));
    if (!WindowMutex || GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
    BringOpenWindowForward();
    return true;
}

bool ShowOpenWindow() {
    const KernelHandle open(OpenMutexW(SYNCHRONIZE, FALSE, kWindowMutexName));
    if (!open)
        return false;
    BringOpenWindowForward();
    return true;
}
