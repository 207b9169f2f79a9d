// The installer's window: its layout at the window's DPI, its commands, and the road of
// one installation from the Install press to the worker's result. The busy state's
// controls are busy_state's; the end of an installation is install_worker's.
#include "app/installer_window.h"

#include <memory>
#include <optional>

#include "app/busy_state.h"
#include "app/install_worker.h"
#include "app/transfer_text.h"
#include "app/window_scale.h"
#include "common/path_rules.h"
#include "location/folder_picker.h"
#include "location/install_dir.h"
#include "location/validation.h"
#include "log/log.h"
#include "write/folder_lock.h"
#include "write/install_folder.h"

HWND MainWindow = nullptr;
HWND PromptLabel = nullptr;
HWND ChangeButton = nullptr;
HWND InstallButton = nullptr;

const wchar_t kPromptText[] =
    L"Waar moet Tolbex komen? De servermods kunnen tientallen GB groot zijn.\n"
    L"Where should Tolbex go? The server mods can take tens of GB.";

namespace {

constexpr const wchar_t* kTitle = L"Tolbex";
constexpr const wchar_t* kChangeText = L"Andere map... / Change...";
constexpr const wchar_t* kInstallText = L"Installeren / Install";
constexpr const wchar_t* kNoWindowText =
    L"Het venster van Tolbex kon niet worden geopend.\n\n"
    L"The Tolbex window could not be opened.";
constexpr const wchar_t* kStopQuestion = L"Installatie stoppen?\n\nStop the installation?";
constexpr const wchar_t* kStoppingText = L"Stoppen...\nStopping...";
constexpr const wchar_t* kWaitingText =
    L"Wachten op een andere installatie in deze map...\n"
    L"Waiting for another installation in this folder...";

// The client area at 96 DPI; at any other DPI every figure of the layout is scaled.
constexpr int kClientWidth = 480;
constexpr int kClientHeight = 150;
// WS_CAPTION is WS_BORDER | WS_DLGFRAME: a caption with a close box only, no sizing
// border and no minimise or maximise box.
constexpr DWORD kWindowStyle = WS_CAPTION | WS_SYSMENU;

constexpr int kChangeButtonId = 10;
constexpr int kInstallButtonId = IDOK;  // Enter arrives as IDOK through IsDialogMessageW.

struct ControlSpec {
    HWND* handle;
    const wchar_t* className;
    const wchar_t* text;
    DWORD style;
    DWORD exStyle;
    LayoutRect rect;  // at 96 DPI
    int id;
};

// Creation order is the tab order: only the two buttons carry WS_TABSTOP.
// clang-format off
const ControlSpec kControls[] = {
    {&PromptLabel, L"STATIC", kPromptText, WS_CHILD | WS_VISIBLE | SS_LEFT, 0,
     {15, 15, 450, 34}, 0},
    {&PathLabel, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_PATHELLIPSIS | SS_CENTERIMAGE,
     WS_EX_CLIENTEDGE, {15, 58, 450, 24}, 0},
    {&ChangeButton, L"BUTTON", kChangeText, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0,
     {15, 100, 200, 32}, kChangeButtonId},
    {&InstallButton, L"BUTTON", kInstallText, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
     0, {265, 100, 200, 32}, kInstallButtonId},
};
// clang-format on

// The running installation: from the Install press to its end, null otherwise. Its
// token, once the worker runs, is what the worker's posts must carry.
std::shared_ptr<InstallRun> Run;
// The install folder's lock, from the Install press to the worker's result. The mutex
// is the window thread's.
FolderLock InstallLock;
// What the folder held before this run: a stop takes back only what the run made.
bool FolderExisted = false;
bool MarkerExisted = false;
// The transfer line's state and the tick its clock starts at.
TransferLine Transfer;
ULONGLONG TransferStartTick = 0;
// The stop question is open; the commit has begun (Stop is no longer offered); the
// worker's result came while the question was open and waits for it to close.
bool QuestionOpen = false;
bool CommitBegun = false;
std::optional<WPARAM> DoneWhileAsking;

bool RegisterWindowClass(HINSTANCE instance) {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = InstallerWndProc;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windowClass.lpszClassName = kInstallerClassName;
    return RegisterClassW(&windowClass) != 0;
}

// Centred on the primary screen (the task bar is not taken into account). Integer
// division truncates toward zero, so a window wider than the screen gets a negative x.
POINT CentredOrigin(SIZE size) {
    return {(GetSystemMetrics(SM_CXSCREEN) - size.cx) / 2,
            (GetSystemMetrics(SM_CYSCREEN) - size.cy) / 2};
}

// The window's DPI is known only once it exists: it is made at the 96 DPI size, then sized
// for its own DPI. Should the frame the system draws differ from the one computed, the
// window grows or shrinks by the difference, so the client area is exact; at 96 DPI
// nothing moves.
void FitWindowToDpi(HWND window, UINT dpi) {
    SIZE size = ScaledFrameSize(kWindowStyle, kClientWidth, kClientHeight, dpi);
    SetWindowPos(window, nullptr, 0, 0, size.cx, size.cy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    RECT client;
    GetClientRect(window, &client);
    size.cx += Scaled(kClientWidth, dpi) - client.right;
    size.cy += Scaled(kClientHeight, dpi) - client.bottom;
    const POINT origin = CentredOrigin(size);
    SetWindowPos(window, nullptr, origin.x, origin.y, size.cx, size.cy,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

bool CreateMainWindow(HINSTANCE instance) {
    const SIZE size = ScaledFrameSize(kWindowStyle, kClientWidth, kClientHeight, 96);
    const POINT origin = CentredOrigin(size);
    MainWindow = CreateWindowExW(0, kInstallerClassName, kTitle, kWindowStyle, origin.x, origin.y,
                                 size.cx, size.cy, nullptr, nullptr, instance, nullptr);
    if (!MainWindow)
        return false;
    const UINT dpi = WindowDpi(MainWindow);
    FitWindowToDpi(MainWindow, dpi);
    StartWindowScale(dpi);
    return true;
}

bool CreateControls() {
    for (const ControlSpec& c : kControls) {
        *c.handle =
            CreateScaledControl(MainWindow, c.className, c.text, c.style, c.exStyle, c.rect, c.id);
        if (!*c.handle)
            return false;
    }
    return true;
}

// The box comes before DestroyWindow: the WM_QUIT that WM_DESTROY posts would otherwise
// end the box's own message loop before the user has seen it.
bool ReportNoWindow() {
    MessageBoxW(nullptr, kNoWindowText, kTitle, MB_OK | MB_ICONERROR);
    if (MainWindow)
        DestroyWindow(MainWindow);
    return false;
}

// IsDialogMessageW gives the window a dialog's keyboard: Tab and Shift+Tab between the
// buttons, Enter as IDOK, Escape as IDCANCEL. GetMessageW answers -1 on an error, which
// ends the loop as WM_QUIT does.
void RunMessageLoop() {
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (!IsDialogMessageW(MainWindow, &message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
}

bool StopAsked() {
    return Run && Run->stop.load();
}

// The transfer reports that wait, into the line. The commit's report withdraws Stop; once
// a stop is asked for the line keeps saying so.
void TakeTransfers() {
    if (!Run)
        return;
    for (const TimedTransfer& t : TakeTransferReports(*Run)) {
        if (t.report.stage == TransferStage::kInstalling) {
            CommitBegun = true;
            OfferStop(false);
        }
        const double seconds = static_cast<double>(t.tick - TransferStartTick) / 1000;
        if (AdvanceTransferLine(Transfer, t.report, seconds) && !StopAsked())
            ShowTransferText(Transfer.text);
    }
}

// When another run holds the folder, the window waits in its busy state, Stop included,
// and keeps handling its messages meanwhile.
LockWait WaitForInstallLock(HWND window) {
    EnterBusyState(window);
    ShowTransferText(kWaitingText);
    const LockWait waited = WaitFolderLockPumping(InstallDir, InstallLock, window, Run->stop);
    LeaveBusyState(window);
    return waited;
}

// The end of a run that never reached its worker: the failure box, then the window goes.
void EndBeforeWorker(HWND window, const InstallFailure& failure) {
    EnteredInstallDir.reset();
    InstallLock.Release();
    Run.reset();
    FinishInstallation(window, false, failure);
}

// The lock, or the end of the run: the folder-busy box after a wait given up, the
// window closed after a stop during the wait, and the download-failure box when the
// lock cannot be made at all.
bool TakeInstallLock(HWND window) {
    switch (TryFolderLock(InstallDir, InstallLock)) {
        case LockTry::kHeld:
            return true;
        case LockTry::kFailed:
            LogFolderLockFailed(InstallDir);
            EndBeforeWorker(window, InstallFailure{});
            return false;
        case LockTry::kBusy:
            break;
    }
    switch (WaitForInstallLock(window)) {
        case LockWait::kHeld:
            return true;
        case LockWait::kGaveUp:
            Run.reset();
            FinishFolderBusy(window);
            return false;
        case LockWait::kStopped:
            break;
    }
    Run.reset();
    FinishStoppedInstallation(window);
    return false;
}

// Lock, recovery and validation run on this thread before the worker starts. A worker
// that cannot start would leave the window busy for ever; instead the user gets the
// download-failure box and the window closes as after any failed installation.
void StartInstallation(HWND window) {
    Run = std::make_shared<InstallRun>();
    Run->window = window;
    CommitBegun = false;
    if (!TakeInstallLock(window))
        return;
    // A recovery that cannot finish an earlier update has logged why; nothing more is
    // written into the folder, and the folder is named as the cause.
    WriteFailure recovery;
    EnteredInstallDir = EnterInstallFolder(InstallLock, InstallDir, recovery);
    if (!EnteredInstallDir) {
        InstallFailure failure;
        failure.folderNotWritten = true;
        failure.file = recovery.path;
        failure.code = recovery.code;
        EndBeforeWorker(window, failure);
        return;
    }
    FolderExisted = PathExists(InstallDir);
    MarkerExisted = PathExists(PathJoin(InstallDir, kMarkerFileName));
    if (const wchar_t* refusal = ValidateInstallDir()) {
        EnteredInstallDir.reset();
        InstallLock.Release();
        Run.reset();
        MessageBoxW(window, refusal, kTitle, MB_OK | MB_ICONWARNING);
        return;
    }
    EnterBusyState(window);
    LogLine(L"[installer] installeren in %s", InstallDir.c_str());
    Transfer = TransferLine{};
    TransferStartTick = GetTickCount64();
    if (!StartInstallWorker(Run)) {
        LogLine(L"[installer] installatie kon niet starten (fout %lu)", GetLastError());
        LeaveBusyState(window);
        EndBeforeWorker(window, InstallFailure{});
    }
}

// The worker's result. The run is let go first, so a repeat of the message (or one that
// comes during the failure box) finds no token to match.
void EndInstallation(HWND window, bool succeeded) {
    const std::shared_ptr<InstallRun> run = std::move(Run);
    const bool stopped = !succeeded && run->failure.stopped;
    if (stopped)
        RemoveWhatTheRunMade(FolderExisted, MarkerExisted);
    EnteredInstallDir.reset();
    InstallLock.Release();
    if (stopped) {
        FinishStoppedInstallation(window);
        return;
    }
    ShowProgressEnd(window, succeeded);
    FinishInstallation(window, succeeded, run->failure);
}

// The one question of Escape, the close box and Stop. While it is open the installation
// goes on, its line and bar too; should it end meanwhile, the box is closed and the end
// is shown, whatever the player was about to answer. Yes stops it unless the commit has
// begun, which is over in milliseconds and then ends the installation as usual.
void AskStop(HWND window) {
    TakeTransfers();
    if (!Run || QuestionOpen || StopAsked() || CommitBegun)
        return;
    QuestionOpen = true;
    const int answer =
        MessageBoxW(window, kStopQuestion, kTitle, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    QuestionOpen = false;
    if (DoneWhileAsking) {
        const bool succeeded = *DoneWhileAsking != 0;
        DoneWhileAsking.reset();
        EndInstallation(window, succeeded);
        return;
    }
    TakeTransfers();
    if (answer != IDYES || !Run || CommitBegun)
        return;
    Run->stop = true;
    OfferStop(false);
    ShowTransferText(kStoppingText);
}

// The open question box: the window's own thread's dialog that it owns.
BOOL CALLBACK FindOwnedBox(HWND candidate, LPARAM found) {
    wchar_t name[16] = {};
    GetClassNameW(candidate, name, 16);
    if (GetWindow(candidate, GW_OWNER) == MainWindow && lstrcmpW(name, L"#32770") == 0) {
        *reinterpret_cast<HWND*>(found) = candidate;
        return FALSE;
    }
    return TRUE;
}

void CloseQuestion() {
    HWND box = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), FindOwnedBox, reinterpret_cast<LPARAM>(&box));
    if (box)
        EndDialog(box, IDNO);
}

// Only the low word is the command: a click (BN_CLICKED) and the dialog keyboard give
// the same id. While busy only Stop (Escape) counts.
LRESULT OnCommand(HWND window, WPARAM wParam, LPARAM lParam) {
    if (InstallBusy) {
        if (LOWORD(wParam) != kStopButtonId)
            return DefWindowProcW(window, WM_COMMAND, wParam, lParam);
        AskStop(window);
        return 0;
    }
    switch (LOWORD(wParam)) {
        case kChangeButtonId:
            PickInstallDir(window);
            break;
        case kInstallButtonId:
            StartInstallation(window);
            break;
        case IDCANCEL:
            DestroyWindow(window);
            break;
    }
    return 0;
}

bool FromThisRun(LPARAM lParam) {
    return InstallBusy && Run && Run->token != 0 && lParam == Run->token;
}

// Obeyed only while busy, only with this run's token, and only once. A stray post by
// another program (with 0 or 1, while choosing or in the middle of a run) changes
// nothing.
LRESULT OnInstallDone(HWND window, WPARAM wParam, LPARAM lParam) {
    if (!FromThisRun(lParam))
        return 0;
    if (QuestionOpen) {
        DoneWhileAsking = wParam;
        CloseQuestion();
        return 0;
    }
    EndInstallation(window, wParam != 0);
    return 0;
}

LRESULT OnInstallProgress(HWND window, WPARAM wParam, LPARAM lParam) {
    if (FromThisRun(lParam))
        ShowProgress(window, HIWORD(wParam), LOWORD(wParam));
    return 0;
}

LRESULT OnInstallTransfer(LPARAM lParam) {
    if (FromThisRun(lParam))
        TakeTransfers();
    return 0;
}

// Close box, Alt+F4 and the system menu's Close ask to stop while installing.
LRESULT OnClose(HWND window, WPARAM wParam, LPARAM lParam) {
    if (InstallBusy) {
        AskStop(window);
        return 0;
    }
    return DefWindowProcW(window, WM_CLOSE, wParam, lParam);
}

// Another monitor's DPI (or a changed scale): the suggested rectangle keeps the window's
// place and its client area at the new scale; the controls and their font follow.
LRESULT OnDpiChanged(HWND window, WPARAM wParam, LPARAM lParam) {
    const RECT& suggested = *reinterpret_cast<const RECT*>(lParam);
    SetWindowPos(window, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                 suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
    RescaleControls(LOWORD(wParam));
    return 0;
}

LRESULT OnDestroy() {
    EndBusyState();
    EndWindowScale();
    PostQuitMessage(0);
    return 0;
}

}  // namespace

LRESULT CALLBACK InstallerWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND:
            return OnCommand(window, wParam, lParam);
        case WM_INSTALL_DONE:
            return OnInstallDone(window, wParam, lParam);
        case WM_INSTALL_PROGRESS:
            return OnInstallProgress(window, wParam, lParam);
        case WM_INSTALL_TRANSFER:
            return OnInstallTransfer(lParam);
        case WM_CLOSE:
            return OnClose(window, wParam, lParam);
        case WM_DPICHANGED:
            return OnDpiChanged(window, wParam, lParam);
        case WM_DESTROY:
            return OnDestroy();
        default:
            return DefWindowProcW(window, message, wParam, lParam);
    }
}

bool RunInstallerWindow(HINSTANCE instance) {
    if (!RegisterWindowClass(instance) || !CreateMainWindow(instance) || !CreateControls()) {
        return ReportNoWindow();
    }
    UpdatePathLabel();
    ShowWindow(MainWindow, SW_SHOW);
    SetFocus(InstallButton);
    RunMessageLoop();
    return true;
}
