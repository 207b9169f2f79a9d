// The busy window's transfer line: its texts in both number forms, its pace and its
// smoothed speed, built natively and with MinGW.
#include "app/transfer_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// 1048576 bytes; every "MB" in the expected texts is a count of these.
constexpr std::uint64_t kMiB = 1u << 20;

// One report handed to AdvanceTransferLine, with the seconds since the case's start at which it
// arrives.
struct Step {
    double seconds;
    TransferReport report;
};

// A report that sets only the stage and its numbers, all zero unless given; file and server are
// zero-based, while the texts count from 1.
TransferReport Stage(TransferStage stage, std::size_t server = 0, std::size_t file = 0,
                     std::size_t files = 0, std::uint64_t offset = 0) {
    TransferReport r;
    r.stage = stage;
    r.server = server;
    r.file = file;
    r.files = files;
    r.offset = offset;
    return r;
}

// A total of 0 means the total is unknown, and the text then says "received" instead of "of"; a
// files count of 0 drops the "File n of m" part.
TransferReport Receiving(std::size_t file, std::size_t files, std::uint64_t received,
                         std::uint64_t total = 0, std::size_t server = 0) {
    TransferReport r = Stage(TransferStage::kReceiving, server, file, files);
    r.received = received;
    r.total = total;
    return r;
}

TEST(TransferLineText, TellsEachStageInDutchThenEnglishWithBothNumberForms) {
    using S = TransferStage;
    const struct {
        const char* what;
        std::vector<Step> steps;
        // Whether the last step's call reported the line as shown; when false, the text is still
        // the one an earlier step left.
        bool lastShown;
        const wchar_t* text;
    } cases[] = {
        {"connecting",
         {{0, Stage(S::kConnecting)}},
         true,
         L"Verbinden met server 1...\nConnecting to server 1..."},
        {"total unknown, no speed yet",
         {{0, Receiving(0, 3, kMiB / 2)}},
         true,
         L"Bestand 1 van 3: 0,5 MB binnen\nFile 1 of 3: 0.5 MB received"},
        {"before the manifest's file count",
         {{0, Receiving(0, 0, 123 * kMiB / 10 + 1)}},
         true,
         L"12,3 MB binnen\n12.3 MB received"},
        {"total known, speed but too soon for a time left",
         {{0, Receiving(0, 2, 0, 10 * kMiB)}, {1, Receiving(0, 2, kMiB, 10 * kMiB)}},
         true,
         L"Bestand 1 van 2: 1,0 van 10,0 MB, 1,0 MB/s\nFile 1 of 2: 1.0 of 10.0 MB, 1.0 MB/s"},
        {"time left in seconds",
         {{0, Receiving(0, 2, 0, 10 * kMiB)}, {3, Receiving(1, 2, 3 * kMiB, 10 * kMiB)}},
         true,
         L"Bestand 2 van 2: 3,0 van 10,0 MB, 1,0 MB/s, nog 7 s\n"
         L"File 2 of 2: 3.0 of 10.0 MB, 1.0 MB/s, 7 s left"},
        {"time left in minutes, rounded up",
         {{0, Receiving(0, 5, 0, 200 * kMiB)}, {3, Receiving(0, 5, 3 * kMiB, 200 * kMiB)}},
         true,
         L"Bestand 1 van 5: 3,0 van 200,0 MB, 1,0 MB/s, nog 4 min\n"
         L"File 1 of 5: 3.0 of 200.0 MB, 1.0 MB/s, 4 min left"},
        {"time left in hours",
         {{0, Receiving(0, 5, 0, 4000 * kMiB)}, {3, Receiving(0, 5, 3 * kMiB, 4000 * kMiB)}},
         true,
         L"Bestand 1 van 5: 3,0 van 4000,0 MB, 1,0 MB/s, nog 1 u 7 min\n"
         L"File 1 of 5: 3.0 of 4000.0 MB, 1.0 MB/s, 1 h 7 min left"},
        {"a slow line in kB/s",
         {{0, Receiving(0, 1, 0)}, {1, Receiving(0, 1, kMiB / 2)}},
         true,
         L"Bestand 1 van 1: 0,5 MB binnen, 512 kB/s\nFile 1 of 1: 0.5 MB received, 512 kB/s"},
        {"a burst moves the speed only part of the way",
         {{0, Receiving(0, 1, 0)}, {1, Receiving(0, 1, kMiB)}, {1.5, Receiving(0, 1, 5 * kMiB)}},
         true,
         L"Bestand 1 van 1: 5,0 MB binnen, 1,8 MB/s\nFile 1 of 1: 5.0 MB received, 1.8 MB/s"},
        {"a report sooner than the pause is not shown",
         {{0, Receiving(0, 1, 0)}, {0.1, Receiving(0, 1, kMiB)}},
         false,
         L"Bestand 1 van 1: 0,0 MB binnen\nFile 1 of 1: 0.0 MB received"},
        {"the next server's notice stays while it connects and its first bytes come",
         {{0, Receiving(1, 2, kMiB)},
          {5, Stage(S::kNextServer, 1)},
          {5.01, Stage(S::kConnecting, 1)},
          {6, Receiving(0, 2, 0, 0, 1)}},
         false,
         L"Server 1 is mislukt; nu server 2...\nServer 1 failed; trying server 2..."},
        {"figures again once the notice has been read",
         {{5, Stage(S::kNextServer, 1)}, {8, Receiving(0, 2, 2 * kMiB, 0, 1)}},
         true,
         L"Bestand 1 van 2: 2,0 MB binnen\nFile 1 of 2: 2.0 MB received"},
        {"the speed of the first server is not carried to the second",
         {{0, Receiving(0, 1, 0)},
          {1, Receiving(0, 1, 4 * kMiB)},
          {2, Stage(S::kNextServer, 1)},
          {5, Receiving(0, 1, 0, 0, 1)}},
         true,
         L"Bestand 1 van 1: 0,0 MB binnen\nFile 1 of 1: 0.0 MB received"},
        {"resuming after a cut",
         {{0, Stage(S::kResuming, 0, 1, 3, 123 * kMiB / 10 + 1)}},
         true,
         L"Verbinding verbroken; bestand 2 gaat verder bij 12,3 MB\n"
         L"Connection lost; file 2 continues at 12.3 MB"},
        {"resuming from the start",
         {{0, Stage(S::kResuming, 0, 0, 3, 0)}},
         true,
         L"Verbinding verbroken; bestand 1 begint opnieuw\nConnection lost; file 1 starts again"},
        {"a resume notice is not overwritten by the next bytes at once",
         {{0, Stage(S::kResuming, 0, 1, 3, kMiB)}, {0.5, Receiving(1, 3, 2 * kMiB)}},
         false,
         L"Verbinding verbroken; bestand 2 gaat verder bij 1,0 MB\n"
         L"Connection lost; file 2 continues at 1.0 MB"},
        {"reused",
         {{0, Stage(S::kReused, 1, 2, 4)}},
         true,
         L"Bestand 3 van 4 was al binnen\nFile 3 of 4 was already received"},
        {"installing comes at once, whatever came just before",
         {{0, Stage(S::kResuming, 0, 0, 1, 0)},
          {0.01, Receiving(0, 1, kMiB)},
          {0.02, Stage(S::kInstalling)}},
         true,
         L"Installeren...\nInstalling..."},
    };
    // Each case starts from a fresh TransferLine, so no speed or notice carries over from the case
    // before it.
    for (const auto& c : cases) {
        TransferLine line;
        bool shown = false;
        // Every step feeds the line's smoothing and pause, but only the last call's return value
        // is kept and checked.
        for (const Step& step : c.steps)
            shown = AdvanceTransferLine(line, step.report, step.seconds);
        EXPECT_EQ(shown, c.lastShown) << c.what;
        EXPECT_EQ(line.text, c.text) << c.what;
    }
}

// The true argument selects the comma form, false the point form.
TEST(TransferLineText, MegabytesAreCutToOneDecimalInBothForms) {
    const struct {
        std::uint64_t bytes;
        const wchar_t* dutch;
        const wchar_t* english;
    } cases[] = {
        {0, L"0,0", L"0.0"},
        {kMiB - 1, L"0,9", L"0.9"},
        {kMiB, L"1,0", L"1.0"},
        {45 * kMiB + 6 * kMiB / 10 + 1, L"45,6", L"45.6"},
        {std::uint64_t{1} << 50, L"1073741824,0", L"1073741824.0"},
    };
    // Each case streams its byte count, so a failure names the input that broke it.
    for (const auto& c : cases) {
        EXPECT_EQ(MegabytesText(c.bytes, true), c.dutch) << c.bytes;
        EXPECT_EQ(MegabytesText(c.bytes, false), c.english) << c.bytes;
    }
}

}  // namespace
