// The install folder's lock: a named mutex per canonical folder (see the header).
#include "write/folder_lock.h"

#include <cstdint>

#include "location/canonical_path.h"
#include "log/log.h"

namespace {

// Session-local namespace prefix; FolderLockName appends sixteen hex digits of the hash to it.
constexpr wchar_t kLockNamePrefix[] = L"Local\\TolbexMap-";

// 64-bit FNV-1a over each unit's two bytes, low byte first.
std::uint64_t Fnv1a64(const WideString& units) {
    constexpr std::uint64_t kOffsetBasis = 14695981039346656037ull;
    constexpr std::uint64_t kPrime = 1099511628211ull;
    std::uint64_t hash = kOffsetBasis;
    for (wchar_t unit : units) {
        // Each UTF-16 unit feeds two rounds, low byte and then high byte: for L'A' (0x0041) the
        // bytes are 0x41 and then 0x00.
        for (const unsigned byte : {unit & 0xFFu, (unit >> 8) & 0xFFu}) {
            hash ^= byte;
            hash *= kPrime;
        }
    }
    return hash;
}

}  // namespace

WideString FolderLockName(const WideString& folder) {
    // If the canonical form comes back empty, the folder as given is hashed instead, so two
    // spellings of such a folder may get different names.
    WideString form = WeaklyCanonicalPath(folder);
    if (form.empty())
        form = folder;
    // Only ASCII a to z are put in upper case; other letters keep their case, so spellings that
    // differ only in non-ASCII case get different locks.
    for (wchar_t& c : form) {
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
    }
    const std::uint64_t hash = Fnv1a64(form);
    WideString name = kLockNamePrefix;
    // Writes the hash's nibbles from the top (shift 60) down to shift 0, always sixteen digits
    // with leading zeros: a hash of 0xAB gives fourteen zeros and then "ab".
    for (int shift = 60; shift >= 0; shift -= 4) name += L"0123456789abcdef"[(hash >> shift) & 0xF];
    return name;
}

void FolderLock::Release() {
    // ReleaseMutex is called only when held is true, because this thread may not own the mutex
    // otherwise; the handle itself stays in mutex.
    if (held)
        ReleaseMutex(mutex.get());
    held = false;
}

LockTry TryFolderLock(const WideString& folder, FolderLock& lock) {
    // Gives up whatever this FolderLock held before, so reusing it for another folder never leaves
    // the old lock owned when its handle is replaced.
    lock.Release();
    // Opens the existing mutex when another run made it first; initial ownership is FALSE, so
    // ownership comes only from the wait below.
    lock.mutex.reset(CreateMutexW(nullptr, FALSE, FolderLockName(folder).c_str()));
    if (!lock.mutex)
        return LockTry::kFailed;
    // A zero timeout tests without blocking; WAIT_ABANDONED means the last owner died, and
    // ownership passes to this thread anyway.
    const DWORD result = WaitForSingleObject(lock.mutex.get(), 0);
    lock.held = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
    return lock.held ? LockTry::kHeld : LockTry::kBusy;
}

namespace {

void LogWait(const WideString& folder) {
    LogLine(L"Een andere installatie is bezig in %s: even wachten", folder.c_str());
}

void LogGaveUp(const WideString& folder) {
    LogLine(L"Wachten op de andere installatie in %s opgegeven", folder.c_str());
}

// True when the wait handed over the object at index, whether its owner released it or it was
// abandoned.
bool Taken(DWORD waitResult, DWORD index) {
    return waitResult == WAIT_OBJECT_0 + index || waitResult == WAIT_ABANDONED_0 + index;
}

// The messages that arrived during a wait, handled as the message loop would. False when
// WM_QUIT came; it is posted again, so the loop that runs after the wait ends as well.
bool PumpPendingMessages(HWND dialog) {
    MSG message;
    // With no window filter, PeekMessageW drains every queued message of this thread, not only the
    // dialog's.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(message.wParam));
            return false;
        }
        if (!IsDialogMessageW(dialog, &message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    return true;
}

}  // namespace

void LogFolderLockFailed(const WideString& folder) {
    LogLine(L"Map %s kon niet worden vergrendeld (%lu)", folder.c_str(), GetLastError());
}

bool TakeFolderLock(const WideString& folder, FolderLock& lock) {
    switch (TryFolderLock(folder, lock)) {
        case LockTry::kHeld:
            return true;
        case LockTry::kFailed:
            LogFolderLockFailed(folder);
            return false;
        case LockTry::kBusy:
            break;
    }
    LogWait(folder);
    // This waits on the handle that TryFolderLock left in lock, so it is the same mutex; a timeout
    // or failure leaves held false.
    lock.held = Taken(WaitForSingleObject(lock.mutex.get(), kFolderLockWaitMs), 0);
    if (!lock.held)
        LogGaveUp(folder);
    return lock.held;
}

LockWait WaitFolderLockPumping(const WideString& folder, FolderLock& lock, HWND dialog,
                               const std::atomic<bool>& stop) {
    LogWait(folder);
    // The deadline is absolute, so time spent pumping messages counts against the wait and the
    // total stays near kFolderLockWaitMs.
    const ULONGLONG deadline = GetTickCount64() + kFolderLockWaitMs;
    const HANDLE mutex = lock.mutex.get();
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        // Once past the deadline the remaining time is clamped to 0, so the next call only polls
        // and then gives up if neither the mutex nor input is ready.
        const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
        const DWORD result = MsgWaitForMultipleObjects(1, &mutex, FALSE, left, QS_ALLINPUT);
        if (Taken(result, 0)) {
            lock.held = true;
            return LockWait::kHeld;
        }
        // WAIT_OBJECT_0 + 1 means input arrived rather than the mutex; any other result, such as a
        // timeout or failure, ends the wait.
        if (result != WAIT_OBJECT_0 + 1) {
            LogGaveUp(folder);
            return LockWait::kGaveUp;
        }
        // A stop or WM_QUIT returns with held still false, so the caller owns no lock.
        if (!PumpPendingMessages(dialog) || stop.load())
            return LockWait::kStopped;
    }
}
