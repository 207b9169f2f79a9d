// The write phase's file system and the commit protocol over it under Wine, against files
// really held by a second handle: a loaded DLL (a copy of this program mapped as an image:
// it can be renamed, not deleted), readers that share deletion (no reason to move a
// file), holders that share no deletion (a scanner: waited out, or the operation fails)
// and read-only files. These are the behaviours the model file system of the explorer
// assumes (write_model_fs.h).
//
// The process's budget for waiting on holds is 30 s in all; the cases here that outlast
// an operation's retries spend about 4 s each, so they stay well inside it.
#include "write/win32_fs.h"

#include <windows.h>

#include <chrono>
#include <thread>
#include <utility>

#include "common/handles.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "write/commit_protocol.h"
#include "write/write_recovery.h"
#include "update_test_support.h"

namespace {

using update_test::Bytes;
using update_test::ReadAll;
using update_test::TreeDigest;
using update_test::WriteAll;
using LogLines = std::vector<std::wstring>;

// A second handle on an existing file, read access, with the given sharing.
FileHandle HoldOpen(const WideString& path, DWORD share) {
    return FileHandle(
        CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr));
}

constexpr DWORD kReadDeleteSharing = FILE_SHARE_READ | FILE_SHARE_DELETE;
constexpr DWORD kAllSharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
const std::wstring kCoreInUse =
    L"tolbex_core.dll was in gebruik (5): opzij gezet als tolbex_core.dll.oud";

// A copy of this program at path, mapped as an image the way a loaded DLL is, until
// destroyed. Its bytes are in bytes.
struct LoadedImage {
    HMODULE module = nullptr;
    std::string bytes;
    explicit LoadedImage(const std::filesystem::path& path) {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        bytes = ReadAll(self);
        WriteAll(path, bytes);
        module = LoadLibraryExW(path.wstring().c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    }
    ~LoadedImage() {
        if (module)
            FreeLibrary(module);
    }
};

// Closes file after ms on a thread of its own, as a scanner ends its look.
std::thread ReleaseAfter(FileHandle& file, DWORD ms) {
    return std::thread([&file, ms] {
        Sleep(ms);
        file.reset();
    });
}

class Win32FsTest : public update_test::EngineTest {
  protected:
    bool Exists(const std::string& name) const { return std::filesystem::exists(dir_ / name); }
    bool Recover() { return RecoverInterruptedWrite(dir_.wstring(), failure_); }
    static std::string Hash(const std::string& contents) {
        std::uint8_t digest[kSha256Bytes];
        Sha256(contents.data(), static_cast<std::uint32_t>(contents.size()), digest);
        return HexLower(digest, sizeof digest);
    }
    // A prepared file for name whose new contents wait in its temporary file.
    PreparedFile Prepare(const char* name, const std::string& contents) {
        WritePlan plan;
        plan.name = name;
        plan.target = Path(name);
        plan.temporary = TemporaryPathOf(plan.target);
        WriteAll(dir_ / (std::string(name) + ".tijdelijk"), contents);
        return PreparedFile{plan, *PassedHash(Hash(contents), Hash(contents), contents.size())};
    }
    CommitOutcome Commit(const std::vector<PreparedFile>& files) {
        Win32Fs fs;
        WideString failedOn;
        return CommitRelease(fs, dir_.wstring(), files, failure_, failedOn);
    }
    bool ReadOnly(const std::string& name) const {
        return GetFileAttributesW((dir_ / name).wstring().c_str()) & FILE_ATTRIBUTE_READONLY;
    }
    void MakeReadOnly(const std::string& name) {
        SetFileAttributesW((dir_ / name).wstring().c_str(), FILE_ATTRIBUTE_READONLY);
    }

    Win32Fs fs_;
    WriteFailure failure_;
};

// First, while the process's budget is whole: holds shorter than an operation's retries
// are waited out wherever they fall (a rename of the held file, the creation of a held
// temporary file), as if nothing had been held. Each hold is felt (one plain attempt of
// the operation's call meets the sharing violation), and each operation returns only
// after its holder has let go: it ran into the hold and retried until it ended.
TEST_F(Win32FsTest, ShortHoldsAreWaitedOut) {
    WriteAll(dir_ / "tolbex.ini", "oud ini");
    WriteAll(dir_ / "Vonkel.dll.tijdelijk", "oud tijdelijk");
    FileHandle target = HoldOpen(Path("tolbex.ini"), FILE_SHARE_READ);
    FileHandle temporary = HoldOpen(Path("Vonkel.dll.tijdelijk"), FILE_SHARE_READ);
    ASSERT_TRUE(target && temporary);
    const BOOL renamed =
        MoveFileExW(Path("tolbex.ini").c_str(), Path("tolbex.ini.vorig").c_str(), 0);
    const DWORD renameCode = GetLastError();
    const HANDLE created = CreateFileW(Path("Vonkel.dll.tijdelijk").c_str(), GENERIC_WRITE, 0,
                                       nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD createCode = GetLastError();
    FileHandle closed(created);
    ASSERT_FALSE(renamed || created != INVALID_HANDLE_VALUE) << "the holds are not felt";
    ASSERT_EQ(renameCode, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    ASSERT_EQ(createCode, static_cast<DWORD>(ERROR_SHARING_VIOLATION));

    // A holder lets go no sooner than its delay after start (less a timer tick, by which
    // Sleep may end early).
    const auto start = std::chrono::steady_clock::now();
    const auto elapsedMs = [&start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    };
    constexpr long long kTickMs = 16;
    std::thread first = ReleaseAfter(target, 1500);
    std::thread second = ReleaseAfter(temporary, 2000);
    EXPECT_TRUE(fs_.Rename(Path("tolbex.ini"), Path("tolbex.ini.vorig"), failure_));
    EXPECT_GE(elapsedMs(), 1500 - kTickMs) << "renamed while still held";
    Win32Fs::File file;
    EXPECT_TRUE(fs_.Create(Path("Vonkel.dll.tijdelijk"), file, failure_));
    EXPECT_GE(elapsedMs(), 2000 - kTickMs) << "created while still held";
    EXPECT_TRUE(fs_.Write(file, "nieuw", 5, failure_) && fs_.Flush(file, failure_) &&
                fs_.Close(file, failure_));
    first.join();
    second.join();
    EXPECT_EQ(TreeDigest(dir_), "Vonkel.dll.tijdelijk\nnieuw\ntolbex.ini.vorig\noud ini\n");
}

// Each operation's answer to what the model assumes: a rename never replaces (183); a
// read-only file cannot be deleted (5) but can be renamed; the delete probe tells a loaded
// image and a read-only file (in use, 5) from one a reader holds sharing deletion (free)
// and from a missing one; a holder that shares nothing fails the probe and a hash with 32
// after the retries; a missing file has no hash and no attributes.
TEST_F(Win32FsTest, OperationsAnswerAsTheModelAssumes) {
    WriteAll(dir_ / "a.dll", "a");
    WriteAll(dir_ / "b.dll", "b");
    WriteAll(dir_ / "tolbex.ini", "ini");
    MakeReadOnly("tolbex.ini");
    LoadedImage loaded(dir_ / "tolbex_core.dll");
    FileHandle sharesDelete = HoldOpen(Path("b.dll"), kReadDeleteSharing);
    ASSERT_TRUE(loaded.module && sharesDelete);

    EXPECT_FALSE(fs_.Rename(Path("a.dll"), Path("b.dll"), failure_));
    EXPECT_EQ(failure_.code, static_cast<FsCode>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(fs_.Delete(Path("tolbex.ini"), failure_));
    EXPECT_EQ(failure_.code, static_cast<FsCode>(ERROR_ACCESS_DENIED));
    FileAttributes attributes;
    ASSERT_TRUE(fs_.Attributes(Path("tolbex.ini"), attributes, failure_));
    EXPECT_TRUE(attributes.exists && attributes.readOnly);
    ASSERT_TRUE(fs_.Attributes(Path("weg.dll"), attributes, failure_));
    EXPECT_FALSE(attributes.exists);

    const struct {
        const char* name;
        FileUse use;
    } probes[] = {{"tolbex_core.dll", FileUse::kInUse},
                  {"tolbex.ini", FileUse::kInUse},
                  {"b.dll", FileUse::kFree},
                  {"weg.dll", FileUse::kAbsent}};
    for (const auto& probe : probes) {
        SCOPED_TRACE(probe.name);
        FileUse use = FileUse::kFree;
        FsCode code = 0;
        ASSERT_TRUE(fs_.Probe(Path(probe.name), use, code, failure_));
        EXPECT_EQ(use, probe.use);
        if (use == FileUse::kInUse) {
            EXPECT_EQ(code, static_cast<FsCode>(ERROR_ACCESS_DENIED));
        }
    }
    std::string hex = "x";
    ASSERT_TRUE(fs_.ReadSha256(Path("weg.dll"), hex, failure_));
    EXPECT_EQ(hex, "");
    ASSERT_TRUE(fs_.ReadSha256(Path("a.dll"), hex, failure_));
    EXPECT_EQ(hex, Hash("a"));
    EXPECT_TRUE(fs_.Rename(Path("tolbex.ini"), Path("tolbex.ini.vorig"), failure_));
    EXPECT_TRUE(fs_.Rename(Path("tolbex_core.dll"), Path("tolbex_core.dll.oud"), failure_));
    EXPECT_TRUE(fs_.SetReadOnly(Path("tolbex.ini.vorig"), false, failure_));

    FileHandle locked = HoldOpen(Path("a.dll"), 0);
    ASSERT_TRUE(locked);
    FileUse use = FileUse::kFree;
    FsCode code = 0;
    EXPECT_FALSE(fs_.Probe(Path("a.dll"), use, code, failure_));
    EXPECT_EQ(failure_.code, static_cast<FsCode>(ERROR_SHARING_VIOLATION));
}

// A whole commit beside a loaded DLL with an older aside (moved aside, code 5, the older
// aside's backup deleted), a reader that shares deletion (no reason to move), a new file,
// and a read-only tolbex.ini with a read-only aside of its own: the attribute is cleared
// to replace it, set again on the new file, and no leftover stays.
TEST_F(Win32FsTest, CommitHandlesFilesInUseAndReadOnlyFiles) {
    WriteAll(dir_ / "tolbex.ini", "oud ini");
    MakeReadOnly("tolbex.ini");
    WriteAll(dir_ / "tolbex.ini.oud", "ouder ini");
    MakeReadOnly("tolbex.ini.oud");
    WriteAll(dir_ / "Vonkel.dll", "oud vonkel");
    WriteAll(dir_ / "tolbex_core.dll.oud", "ouder core");
    LoadedImage loaded(dir_ / "tolbex_core.dll");
    FileHandle sharesDelete = HoldOpen(Path("Vonkel.dll"), kReadDeleteSharing);
    ASSERT_TRUE(loaded.module && sharesDelete);

    EXPECT_EQ(Commit({Prepare("tolbex_launcher.exe", "nieuw launcher"),
                      Prepare("tolbex.ini", "nieuw ini"), Prepare("Vonkel.dll", "nieuw vonkel"),
                      Prepare("tolbex_core.dll", "nieuw core")}),
              CommitOutcome::kDone);
    sharesDelete.reset();
    EXPECT_TRUE(ReadOnly("tolbex.ini"));
    EXPECT_EQ(ReadAll(dir_ / "tolbex_core.dll.oud"), loaded.bytes);
    FreeLibrary(std::exchange(loaded.module, nullptr));
    std::filesystem::remove(dir_ / "tolbex_core.dll.oud");
    SetFileAttributesW(Path("tolbex.ini").c_str(), FILE_ATTRIBUTE_NORMAL);
    SetFileAttributesW(Path("tolbex.ini.oud").c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(TreeDigest(dir_),
              "Vonkel.dll\nnieuw vonkel\n"
              "tolbex.ini\nnieuw ini\n"
              "tolbex.ini.oud\nouder ini\n"
              "tolbex_core.dll\nnieuw core\n"
              "tolbex_launcher.exe\nnieuw launcher\n");
    const LogLines lines = Lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], kCoreInUse);
}

// The third file is held with no sharing for longer than its retries: the commit fails
// and its undo restores the folder byte for byte, the older aside included, and removes
// the journal and the temporary files.
TEST_F(Win32FsTest, FailedCommitIsUndoneByteForByte) {
    WriteAll(dir_ / "tolbex.ini", "oud ini");
    WriteAll(dir_ / "tolbex_core.dll.oud", "ouder core");
    WriteAll(dir_ / "Vonkel.dll", "oud vonkel");
    LoadedImage loaded(dir_ / "tolbex_core.dll");
    const std::string before = TreeDigest(dir_);
    FileHandle locked = HoldOpen(Path("Vonkel.dll"), 0);
    ASSERT_TRUE(loaded.module && locked);

    EXPECT_EQ(Commit({Prepare("tolbex.ini", "nieuw ini"), Prepare("tolbex_core.dll", "nieuw core"),
                      Prepare("Vonkel.dll", "nieuw vonkel")}),
              CommitOutcome::kUndone);
    EXPECT_EQ(failure_.code, static_cast<FsCode>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(failure_.path, Path("Vonkel.dll"));
    locked.reset();
    EXPECT_EQ(TreeDigest(dir_), before);
}

// Recovery after a crash in the commit (the launcher in place, the core's own renames not
// made) decides by contents: with every new file still there it finishes forward; with
// the core's temporary file quarantined it takes the launcher back and restores the old
// files; a held target stops it with nothing changed, and the next recovery finishes.
TEST_F(Win32FsTest, RecoveryDecidesByContents) {
    const std::wstring folder = dir_.wstring();
    const std::string journal = "tolbex_launcher.exe " + Hash("nieuw launcher") +
                                " o-\r\ntolbex_core.dll " + Hash("nieuw core") +
                                " o-\r\ntolbex.ini " + Hash("nieuw ini") + " or\r\neinde\r\n";
    const std::pair<const char*, const char*> crashed[] = {
        {"tolbex_launcher.exe", "nieuw launcher"},
        {"tolbex_launcher.exe.vorig", "oud launcher"},
        {"tolbex_core.dll", "oud core"},
        {"tolbex_core.dll.tijdelijk", "nieuw core"},
        {"tolbex.ini", "oud ini"},
        {"tolbex.ini.tijdelijk", "nieuw ini"}};
    const char* finished =
        "tolbex.ini\nnieuw ini\ntolbex_core.dll\nnieuw core\ntolbex_launcher.exe\nnieuw launcher\n";
    const char* old =
        "tolbex.ini\noud ini\ntolbex_core.dll\noud core\ntolbex_launcher.exe\noud launcher\n";
    const struct {
        const char* what;
        const char* lost;
        const char* held;
        const char* expected;
        std::wstring line;
    } cases[] = {
        {"whole", nullptr, nullptr, finished, L"Onderbroken update afgemaakt in " + folder},
        {"quarantined", "tolbex_core.dll.tijdelijk", nullptr, old,
         L"Onderbroken update teruggedraaid in " + folder},
        {"held target", nullptr, "tolbex.ini", finished,
         L"Onderbroken update afgemaakt in " + folder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        for (const auto& [name, contents] : crashed) WriteAll(dir_ / name, contents);
        MakeReadOnly("tolbex.ini");
        WriteAll(dir_ / "tolbex_bijwerken.journaal", journal);
        if (c.lost)
            std::filesystem::remove(dir_ / c.lost);
        FileHandle held;
        if (c.held) {
            held = HoldOpen(Path(c.held), 0);
            ASSERT_TRUE(held);
            EXPECT_FALSE(Recover());
            EXPECT_EQ(Lines().back(),
                      L"Onderbroken update in " + folder + L" niet afgemaakt: tolbex.ini (32)");
            held.reset();
        }
        EXPECT_TRUE(Recover());
        EXPECT_TRUE(ReadOnly("tolbex.ini")) << "the player's attribute, kept";
        SetFileAttributesW(Path("tolbex.ini").c_str(), FILE_ATTRIBUTE_NORMAL);
        EXPECT_EQ(TreeDigest(dir_), c.expected);
        EXPECT_EQ(Lines().back(), c.line);
    }
}

}  // namespace
