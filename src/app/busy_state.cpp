// The busy state's controls: the progress bar with the taskbar button's progress, the
// transfer line and the Stop button, made when the window turns busy so that the
// choosing state keeps exactly its four controls.
#include "app/busy_state.h"

#include <commctrl.h>
#include <shobjidl.h>

#include <utility>

#include "app/installer_window.h"
#include "app/window_scale.h"
#include "common/handles.h"
#include "update/update_progress.h"

bool InstallBusy = false;

namespace {

constexpr const wchar_t* kDownloadingText = L"Tolbex wordt gedownload...\nDownloading Tolbex...";
constexpr const wchar_t* kStopText = L"Stoppen / Stop";

// In the row the buttons had, at 96 DPI: the transfer line's two lines just below the
// folder line, the bar under it, both as wide as they can be beside Stop, whose right
// edge and row are Install's; the bar ends level with Stop.
constexpr LayoutRect kTransferRect{15, 86, 350, 26};
constexpr LayoutRect kBarRect{15, 114, 350, 18};
constexpr LayoutRect kStopRect{375, 100, 90, 32};
constexpr UINT kMarqueeStepMs = 30;

// The bar, the line and the button while busy (null otherwise); the taskbar button's
// progress (null where the shell does not offer it); the number of the count the bar
// shows (0 while it runs as a marquee).
HWND ProgressBar = nullptr;
HWND TransferLabel = nullptr;
HWND StopButton = nullptr;
ComPtr<ITaskbarList3> TaskbarProgress;
WORD ShownCount = 0;

void SetClassCursor(HWND window, LPCWSTR cursorId) {
    const HCURSOR cursor = LoadCursorW(nullptr, cursorId);
    SetClassLongPtrW(window, GCLP_HCURSOR, reinterpret_cast<LONG_PTR>(cursor));
    SetCursor(cursor);
}

// The taskbar button's progress, where the shell has it: Wine and Windows before 7 do
// not, and then the bar in the window is all there is.
void StartTaskbarProgress(HWND window) {
    ComPtr<ITaskbarList3> taskbar;
    if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                reinterpret_cast<void**>(taskbar.put()))) ||
        FAILED(taskbar->HrInit())) {
        return;
    }
    taskbar->SetProgressState(window, TBPF_INDETERMINATE);
    TaskbarProgress = std::move(taskbar);
}

// A marquee until the first count starts: before the manifest is accepted nobody knows
// how much is to come.
void ShowBusyControls(HWND window) {
    // Loaded here rather than imported: the road that starts an installed launcher
    // shows no window and should not load the controls library at start-up. The
    // manifest makes this version 6, whose loading registers PROGRESS_CLASS; it stays
    // loaded for the bar's whole life, which is the process's.
    LoadLibraryW(L"comctl32.dll");
    TransferLabel = CreateScaledControl(
        window, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX, 0, kTransferRect, 0);
    ProgressBar = CreateScaledControl(window, PROGRESS_CLASSW, L"",
                                      WS_CHILD | WS_VISIBLE | PBS_MARQUEE, 0, kBarRect, 0);
    StopButton = CreateScaledControl(window, L"BUTTON", kStopText,
                                     WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0,
                                     kStopRect, kStopButtonId);
    SendMessageW(ProgressBar, PBM_SETRANGE32, 0, kProgressFull);
    SendMessageW(ProgressBar, PBM_SETMARQUEE, TRUE, kMarqueeStepMs);
    StartTaskbarProgress(window);
}

void DestroyControl(HWND& control) {
    if (!control)
        return;
    ForgetScaledControl(control);
    DestroyWindow(control);
    control = nullptr;
}

void HideBusyControls(HWND window) {
    DestroyControl(ProgressBar);
    DestroyControl(TransferLabel);
    DestroyControl(StopButton);
    ShownCount = 0;
    if (TaskbarProgress)
        TaskbarProgress->SetProgressState(window, TBPF_NOPROGRESS);
    TaskbarProgress.reset();
}

// The marquee gives way to a bar that fills; the style must go too, or the control keeps
// animating instead of showing its position.
void StopMarquee(HWND window) {
    SendMessageW(ProgressBar, PBM_SETMARQUEE, FALSE, 0);
    const LONG_PTR style = GetWindowLongPtrW(ProgressBar, GWL_STYLE);
    SetWindowLongPtrW(ProgressBar, GWL_STYLE, style & ~static_cast<LONG_PTR>(PBS_MARQUEE));
    if (TaskbarProgress)
        TaskbarProgress->SetProgressState(window, TBPF_NORMAL);
}

void ShowShare(HWND window, std::uint32_t share) {
    SendMessageW(ProgressBar, PBM_SETPOS, share, 0);
    if (TaskbarProgress)
        TaskbarProgress->SetProgressValue(window, share, kProgressFull);
}

}  // namespace

// The class cursor, not just SetCursor, keeps the wait cursor while the mouse moves. The
// focus goes to the window, not to Stop: Enter must not ask to stop.
void EnterBusyState(HWND window) {
    InstallBusy = true;
    ShowWindow(InstallButton, SW_HIDE);
    ShowWindow(ChangeButton, SW_HIDE);
    SetWindowTextW(PromptLabel, kDownloadingText);
    SetClassCursor(window, IDC_WAIT);
    ShowBusyControls(window);
    SetFocus(window);
}

void LeaveBusyState(HWND window) {
    HideBusyControls(window);
    InstallBusy = false;
    SetWindowTextW(PromptLabel, kPromptText);
    ShowWindow(ChangeButton, SW_SHOW);
    ShowWindow(InstallButton, SW_SHOW);
    SetClassCursor(window, IDC_ARROW);
    SetFocus(InstallButton);
}

void ShowProgress(HWND window, WORD count, std::uint32_t share) {
    if (!ProgressBar)
        return;
    if (share > kProgressFull)
        share = kProgressFull;
    if (count != ShownCount) {
        if (ShownCount == 0)
            StopMarquee(window);
        ShownCount = count;
        ShowShare(window, share);
    } else if (share > static_cast<std::uint32_t>(SendMessageW(ProgressBar, PBM_GETPOS, 0, 0))) {
        ShowShare(window, share);
    }
}

void ShowProgressEnd(HWND window, bool succeeded) {
    if (!ProgressBar)
        return;
    if (ShownCount == 0)
        StopMarquee(window);
    if (succeeded) {
        ShowShare(window, kProgressFull);
        return;
    }
    SendMessageW(ProgressBar, PBM_SETSTATE, PBST_ERROR, 0);
    if (TaskbarProgress)
        TaskbarProgress->SetProgressState(window, TBPF_ERROR);
}

void ShowTransferText(const WideString& text) {
    if (TransferLabel)
        SetWindowTextW(TransferLabel, text.c_str());
}

void OfferStop(bool offered) {
    if (StopButton)
        EnableWindow(StopButton, offered);
}

void EndBusyState() {
    TaskbarProgress.reset();
}
