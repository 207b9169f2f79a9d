// One installer window per session: a second start hands over to the open one.
#pragma once

// Whether another process of this session already runs the window road: its window
// (once it exists) is restored and brought to the front, and the caller ends with 0, so
// a double-click shows one window. False for the first; it then owns the session's
// window mutex until it exits. Call once, before RunInstallerWindow.
bool HandOverToOpenWindow();

// The same for the launch road, which owns no window: true when a window of this session
// is open (it is then brought to the front), and nothing is made. An open window starts
// the launcher itself when its installation is done; the launcher it is writing must not
// be started a second time, nor from a half-written folder.
bool ShowOpenWindow();
