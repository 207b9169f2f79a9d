// The write phase's file operations and its recovery under Wine, against files really
// held by a second handle: a loaded DLL (a copy of this program mapped as an image: it can
// be renamed, not deleted), readers that share deletion (no reason to move a file), and
// holders that share no deletion (a scanner: waited out, or the operation fails).
//
// The process's budget for waiting on holds is 30 s in all; the cases here that outlast
// an operation's retries spend about 4 s each, so they stay well inside it.
#include "update/file_replace.h"

#include <windows.h>

#include <thread>
#include <utility>

#include "common/handles.h"
#include "update/write_recovery.h"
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

class FileReplaceTest : public update_test::EngineTest {
  protected:
    // Stages contents for name and commits it; the result of the commit.
    bool WriteAndCommit(const char* name, const std::string& contents, UndoList& undo,
                        WhenInUse inUse = WhenInUse::kMoveAside) {
        const WideString target = Path(name);
        EXPECT_TRUE(WriteDurableFile(TemporaryPathOf(target), Bytes(contents), failure_));
        return CommitTemporaryFile(TemporaryPathOf(target), target, inUse, undo, failure_);
    }
    bool Exists(const std::string& name) const { return std::filesystem::exists(dir_ / name); }
    bool Recover() { return RecoverInterruptedWrite(dir_.wstring(), failure_); }

    WriteFailure failure_;
};

// First, while the process's budget is whole: holds shorter than an operation's retries
// are waited out wherever they fall (the target's rename, the temporary file's creation),
// and the commit succeeds as if nothing had been held.
TEST_F(FileReplaceTest, ShortHoldsAreWaitedOut) {
    WriteAll(dir_ / "tolbex.ini", "oud ini");
    WriteAll(dir_ / "Vonkel.dll.tijdelijk", "oud tijdelijk");
    FileHandle target = HoldOpen(Path("tolbex.ini"), FILE_SHARE_READ);
    FileHandle temporary = HoldOpen(Path("Vonkel.dll.tijdelijk"), FILE_SHARE_READ);
    ASSERT_TRUE(target && temporary);
    std::thread first = ReleaseAfter(target, 1500);
    std::thread second = ReleaseAfter(temporary, 2000);

    UndoList undo;
    EXPECT_TRUE(WriteAndCommit("tolbex.ini", "nieuw ini", undo));
    EXPECT_TRUE(WriteAndCommit("Vonkel.dll", "nieuw vonkel", undo));
    first.join();
    second.join();
    EXPECT_TRUE(DiscardBackups(undo, failure_));
    EXPECT_EQ(TreeDigest(dir_), "Vonkel.dll\nnieuw vonkel\ntolbex.ini\nnieuw ini\n");
    EXPECT_TRUE(Lines().empty());
}

TEST_F(FileReplaceTest, DurableWriteCreatesOrTruncates) {
    WriteAll(dir_ / "tolbex.ini", std::string(1000, 'o'));
    ASSERT_TRUE(WriteDurableFile(Path("tolbex.ini"), Bytes("kort"), failure_));
    ASSERT_TRUE(WriteDurableFile(Path("leeg.dll"), ByteBuffer{}, failure_));
    EXPECT_EQ(ReadAll(dir_ / "tolbex.ini"), "kort");
    EXPECT_TRUE(Exists("leeg.dll"));
    EXPECT_EQ(ReadAll(dir_ / "leeg.dll"), "");
}

// A new file, files that readers hold while sharing deletion (not in use: they wait as
// backups like any other) and a loaded DLL with an older aside beside it (in use: moved
// aside, code 5). Every old content stays on disk until the commit is complete, and the
// backups go only then.
TEST_F(FileReplaceTest, CommitMovesAsideOnlyAFileThatCannotBeDeleted) {
    WriteAll(dir_ / "tolbex.ini", "oud ini");
    WriteAll(dir_ / "Vonkel.dll", "oud vonkel");
    WriteAll(dir_ / "tolbex_core.dll.oud", "ouder core");
    LoadedImage loaded(dir_ / "tolbex_core.dll");
    FileHandle sharesAll = HoldOpen(Path("tolbex.ini"), kAllSharing);
    FileHandle sharesDelete = HoldOpen(Path("Vonkel.dll"), kReadDeleteSharing);
    ASSERT_TRUE(loaded.module && sharesAll && sharesDelete);

    UndoList undo;
    ASSERT_TRUE(WriteAndCommit("tolbex_launcher.exe", "nieuw launcher", undo));
    ASSERT_TRUE(WriteAndCommit("tolbex.ini", "nieuw ini", undo));
    ASSERT_TRUE(WriteAndCommit("Vonkel.dll", "nieuw vonkel", undo));
    ASSERT_TRUE(WriteAndCommit("tolbex_core.dll", "nieuw core", undo));
    EXPECT_EQ(ReadAll(dir_ / "tolbex.ini.vorig"), "oud ini");
    EXPECT_EQ(ReadAll(dir_ / "Vonkel.dll.vorig"), "oud vonkel");
    EXPECT_EQ(ReadAll(dir_ / "tolbex_core.dll.oud.vorig"), "ouder core");

    EXPECT_TRUE(DiscardBackups(undo, failure_));
    sharesAll.reset();
    sharesDelete.reset();
    EXPECT_EQ(ReadAll(dir_ / "tolbex_core.dll.oud"), loaded.bytes);
    FreeLibrary(std::exchange(loaded.module, nullptr));
    std::filesystem::remove(dir_ / "tolbex_core.dll.oud");
    EXPECT_EQ(TreeDigest(dir_),
              "Vonkel.dll\nnieuw vonkel\n"
              "tolbex.ini\nnieuw ini\n"
              "tolbex_core.dll\nnieuw core\n"
              "tolbex_launcher.exe\nnieuw launcher\n");
    EXPECT_EQ(Lines(), LogLines{kCoreInUse});
}

// The third file is held with no sharing for longer than its retries: it can be neither
// probed nor moved. The commit fails with the open's code and the call, and undoing the
// list restores the folder byte for byte, the older aside included; only the temporary
// files are left to remove.
TEST_F(FileReplaceTest, FailedCommitIsUndoneByteForByte) {
    WriteAll(dir_ / "tolbex.ini", "oud ini");
    WriteAll(dir_ / "tolbex_core.dll.oud", "ouder core");
    WriteAll(dir_ / "Vonkel.dll", "oud vonkel");
    LoadedImage loaded(dir_ / "tolbex_core.dll");
    const std::string before = TreeDigest(dir_);
    FileHandle locked = HoldOpen(Path("Vonkel.dll"), 0);
    ASSERT_TRUE(loaded.module && locked);

    UndoList undo;
    ASSERT_TRUE(WriteAndCommit("tolbex.ini", "nieuw ini", undo));
    ASSERT_TRUE(WriteAndCommit("tolbex_core.dll", "nieuw core", undo));
    ASSERT_FALSE(WriteAndCommit("Vonkel.dll", "nieuw vonkel", undo));
    EXPECT_EQ(failure_.code, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(failure_.path, Path("Vonkel.dll"));
    EXPECT_EQ(std::wstring(failure_.call), L"CreateFileW");

    EXPECT_TRUE(UndoRenames(undo));
    for (const char* name : {"tolbex.ini", "tolbex_core.dll", "Vonkel.dll"}) {
        EXPECT_TRUE(RemoveWritePhaseFile(TemporaryPathOf(Path(name)), failure_));
    }
    locked.reset();
    EXPECT_EQ(TreeDigest(dir_), before);
    EXPECT_EQ(Lines(), LogLines{kCoreInUse});
}

// The program's own ".new" file is never moved aside; and when the aside name is taken
// by a folder, the move fails for a reason of its own but the caller still learns why
// the file had to move (5, a loaded image), not why the move failed. Nothing changes.
TEST_F(FileReplaceTest, TargetThatCannotMoveFailsWithTheProbeCode) {
    LoadedImage own(dir_ / "tolbex_launcher.exe.new");
    LoadedImage core(dir_ / "tolbex_core.dll");
    std::filesystem::create_directory(dir_ / "tolbex_core.dll.oud");
    WriteAll(dir_ / "tolbex_core.dll.oud" / "blok", "x");
    const std::string before = TreeDigest(dir_);
    ASSERT_TRUE(own.module && core.module);

    const struct {
        const char* name;
        WhenInUse inUse;
    } cases[] = {{"tolbex_launcher.exe.new", WhenInUse::kFail},
                 {"tolbex_core.dll", WhenInUse::kMoveAside}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UndoList undo;
        ASSERT_FALSE(WriteAndCommit(c.name, "nieuw", undo, c.inUse));
        EXPECT_EQ(failure_.code, static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_TRUE(UndoRenames(undo));
        EXPECT_TRUE(RemoveWritePhaseFile(TemporaryPathOf(Path(c.name)), failure_));
    }
    EXPECT_EQ(TreeDigest(dir_), before);
    EXPECT_TRUE(Lines().empty());
}

// What a killed write phase leaves without a journal: a backup whose file is missing
// (killed between the two renames) comes back; other backups and temporary files go;
// foreign names stay.
TEST_F(FileReplaceTest, RecoveryPutsBackWhatAKillTookAndTidiesTheRest) {
    WriteAll(dir_ / "tolbex.ini.vorig", "oud ini");
    WriteAll(dir_ / "tolbex_core.dll", "nieuw core");
    WriteAll(dir_ / "tolbex_core.dll.vorig", "oud core");
    WriteAll(dir_ / "tolbex_core.dll.oud.vorig", "ouder core");
    WriteAll(dir_ / "tolbex_core.dll.oud", "oud aside");
    WriteAll(dir_ / "Vonkel.dll.tijdelijk", "half");
    WriteAll(dir_ / "foto.jpg.tijdelijk", "van de speler");
    EXPECT_TRUE(Recover());
    EXPECT_EQ(TreeDigest(dir_),
              "foto.jpg.tijdelijk\nvan de speler\n"
              "tolbex.ini\noud ini\n"
              "tolbex_core.dll\nnieuw core\n"
              "tolbex_core.dll.oud\noud aside\n");
}

// Killed after the launcher's commit and before tolbex_core.dll's own renames, with
// its older aside already moved out of the way; a self-update waits as ".new".
const std::pair<const char*, const char*> kCrashed[] = {
    {"tolbex_launcher.exe", "nieuw launcher"},
    {"tolbex_launcher.exe.vorig", "oud launcher"},
    {"tolbex_core.dll", "oud core"},
    {"tolbex_core.dll.tijdelijk", "nieuw core"},
    {"tolbex_core.dll.oud.vorig", "ouder core"},
    {"tolbex.ini", "oud ini"},
    {"tolbex.ini.tijdelijk", "nieuw ini"},
    // The running launcher's own new file, waiting beside it.
    {"tolbex_launcher.exe.new.tijdelijk", "nieuw eigen"}};
constexpr char kCompleteJournal[] =
    "tolbex_launcher.exe\r\ntolbex_core.dll\r\ntolbex.ini\r\ntolbex_launcher.exe.new\r\n"
    "einde\r\n";
constexpr char kFinished[] =
    "tolbex.ini\nnieuw ini\n"
    "tolbex_core.dll\nnieuw core\n"
    "tolbex_core.dll.oud\nouder core\n"
    "tolbex_launcher.exe\nnieuw launcher\n"
    "tolbex_launcher.exe.new\nnieuw eigen\n";

// A complete journal (its end line written) means the commit had begun: recovery
// finishes it forward, whatever renames the crash cut off, and logs one line. A journal
// without its end line means nothing was renamed for it: the temporary files go and the
// old files stay. A second recovery finds nothing to do and logs nothing.
TEST_F(FileReplaceTest, RecoveryFinishesACommitWhoseJournalIsComplete) {
    const std::wstring folder = dir_.wstring();
    const struct {
        const char* journal;
        const char* expected;
        std::wstring line;
    } cases[] = {
        {kCompleteJournal, kFinished, L"Onderbroken update afgemaakt in " + folder},
        {"tolbex_launcher.exe\r\ntolbex_core.dll\r\ntolbex.i",
         "tolbex.ini\noud ini\n"
         "tolbex_core.dll\noud core\n"
         "tolbex_core.dll.oud\nouder core\n"
         "tolbex_launcher.exe\nnieuw launcher\n",
         L"Resten van een onderbroken update opgeruimd in " + folder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.journal);
        Reset();
        for (const auto& [name, contents] : kCrashed) WriteAll(dir_ / name, contents);
        WriteAll(dir_ / "tolbex_bijwerken.journaal", c.journal);
        EXPECT_TRUE(Recover());
        EXPECT_EQ(TreeDigest(dir_), c.expected);
        EXPECT_EQ(Lines(), LogLines{c.line});
        EXPECT_TRUE(Recover());
        EXPECT_EQ(TreeDigest(dir_), c.expected);
        EXPECT_EQ(Lines(), LogLines{c.line}) << "nothing left to repair, nothing logged";
    }
}

// A recovery that cannot finish touches nothing and says why in two lines: a journal that
// does not parse, a target whose new contents are gone (its temporary file quarantined),
// a journal held past its retries, a target held past its retries (its commit undone).
// Once the cause is gone, the same folder recovers to exactly the new release.
TEST_F(FileReplaceTest, RecoveryThatCannotFinishLeavesEverythingAsItWas) {
    const std::wstring folder = dir_.wstring();
    const std::string journal = (dir_ / "tolbex_bijwerken.journaal").string();
    const struct {
        const char* what;
        const char* journal;
        const char* held;     // held with no sharing during the first recovery
        const char* lost;     // removed before it
        const wchar_t* call;  // the failure's call, file and code
        const char* file;
        DWORD code;
    } cases[] = {
        {"unix line ends", "tolbex_core.dll\ntolbex.ini\neinde\n", nullptr, nullptr,
         L"ParseJournalText", "tolbex_bijwerken.journaal", ERROR_INVALID_DATA},
        {"a foreign name", "tolbex_core.dll\r\n..\\tolbex.ini\r\neinde\r\n", nullptr, nullptr,
         L"ParseJournalText", "tolbex_bijwerken.journaal", ERROR_INVALID_DATA},
        {"quarantined", kCompleteJournal, nullptr, "tolbex.ini.tijdelijk", L"GetFileAttributesW",
         "tolbex.ini.tijdelijk", ERROR_FILE_NOT_FOUND},
        {"held journal", kCompleteJournal, "tolbex_bijwerken.journaal", nullptr, L"CreateFileW",
         "tolbex_bijwerken.journaal", ERROR_SHARING_VIOLATION},
        {"held target", kCompleteJournal, "tolbex.ini", nullptr, L"CreateFileW", "tolbex.ini",
         ERROR_SHARING_VIOLATION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        for (const auto& [name, contents] : kCrashed) WriteAll(dir_ / name, contents);
        WriteAll(dir_ / "tolbex_bijwerken.journaal", c.journal);
        if (c.lost)
            std::filesystem::remove(dir_ / c.lost);
        const std::string before = TreeDigest(dir_);
        FileHandle held;
        if (c.held) {
            held = HoldOpen(Path(c.held), 0);
            ASSERT_TRUE(held);
        }
        EXPECT_FALSE(Recover());
        held.reset();
        EXPECT_EQ(TreeDigest(dir_), before);
        const WideString file = WidenBytes(c.file);
        EXPECT_EQ(Lines(), (LogLines{std::wstring(c.call) + L" mislukt op " + Path(c.file) + L" (" +
                                         std::to_wstring(c.code) + L")",
                                     L"Onderbroken update in " + folder + L" niet afgemaakt: " +
                                         file + L" (" + std::to_wstring(c.code) + L")"}));
        if (c.held) {
            EXPECT_TRUE(Recover());
            EXPECT_EQ(TreeDigest(dir_), kFinished);
        }
    }
}

}  // namespace
