// The transfer line beside the busy window's bar: what the installation is doing, in
// words, Dutch on the first line and English on the second (platform-free).
#pragma once

#include <cstdint>

#include "common/types.h"
#include "update/update_progress.h"

// What the line remembers from one report to the next: the text it shows, and the
// samples behind its smoothed speed. Start with a default one for each installation.
struct TransferLine {
    WideString text;
    double shownAt = -1;         // when text was last changed, in seconds; -1 never
    double holdUntil = 0;        // a notice (a resume, the next server) stays until then
    bool showsFigures = false;   // text is a receiving line, which is thinned out
    std::size_t server = 0;      // the server the samples belong to
    double receivingSince = -1;  // the first sample of this server's run; -1 none yet
    double sampleAt = -1;        // the last speed sample
    std::uint64_t sampleBytes = 0;
    double speed = 0;  // bytes a second, smoothed; 0 while unknown
};

// The least time between two receiving lines, and how long a notice stays before figures
// replace it: a few changes a second at most, and a notice long enough to be read.
constexpr double kTransferLinePause = 0.25;
constexpr double kTransferNoticeSeconds = 2.5;
// How long the speed must have been measured before a time left is told.
constexpr double kTimeLeftAfter = 3.0;

// Takes report, which arrived seconds after the installation started (the clock only
// moves forward). True when line.text has changed and is to be shown now; false when the
// report was taken into the speed only (a receiving report sooner than the pause after
// the last one, or while a notice stays). The texts, with their two number forms:
//   kConnecting  "Verbinden met server 1...\nConnecting to server 1..."
//   kNextServer  "Server 1 is mislukt; nu server 2...\nServer 1 failed; trying server 2..."
//   kReceiving   "Bestand 2 van 5: 12,3 van 45,6 MB, 1,2 MB/s, nog 30 s\n"
//                "File 2 of 5: 12.3 of 45.6 MB, 1.2 MB/s, 30 s left"
//                (an unknown total: "12,3 MB binnen" / "12.3 MB received", no time left;
//                the speed once measured, below 1 MB/s in whole kB/s; the time left once
//                the speed has been measured for kTimeLeftAfter)
//   kResuming    "Verbinding verbroken; bestand 2 gaat verder bij 12,3 MB\n"
//                "Connection lost; file 2 continues at 12.3 MB" (offset 0: "begint
//                opnieuw" / "starts again")
//   kReused      "Bestand 2 van 5 was al binnen\nFile 2 of 5 was already received"
//   kInstalling  "Installeren...\nInstalling..."
// Files and servers count from 1 in the text. 1 MB is 2^20 bytes, as the folder line's GB
// is 2^30; amounts are cut to one decimal, never rounded up, so "45,6 van 45,6 MB" shows
// only when the last byte is in. Numbers have no grouping.
bool AdvanceTransferLine(TransferLine& line, const TransferReport& report, double seconds);

// bytes in MB with one decimal: "12,3" in the Dutch form, "12.3" in the English one.
WideString MegabytesText(std::uint64_t bytes, bool dutch);
