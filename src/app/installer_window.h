// The installer's only window: the question, the folder line, "Change..." and "Install";
// once Install is pressed, its busy state (busy_state.h) until the installation ends.
#pragma once

#include <windows.h>

// The window class; a second start finds the open window by it (window_handover.h).
inline constexpr const wchar_t* kInstallerClassName = L"TolbexInstaller";

// The top-level window and its children, written once by RunInstallerWindow. The busy
// state hides the buttons and changes the prompt's text.
extern HWND MainWindow;
extern HWND PromptLabel;
extern HWND ChangeButton;
extern HWND InstallButton;

// The question the window shows while choosing; the busy state puts it back when a wait
// for another installer ends.
extern const wchar_t kPromptText[];

// Registers the class, creates the window and its four controls at the window's DPI,
// shows it and runs the message loop until the window is destroyed; then true. When the
// class, the window or a control cannot be created it shows an error box and returns
// false at once, so the entry point does not wait on a loop that no window will ever end.
bool RunInstallerWindow(HINSTANCE instance);

// The window procedure of "TolbexInstaller".
LRESULT CALLBACK InstallerWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
