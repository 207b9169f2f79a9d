// The busy window's transfer line: its texts, its pace and its smoothed speed.
#include "app/transfer_text.h"

#include <cmath>
#include <string>

namespace {

constexpr std::uint64_t kMegabyte = 1u << 20;
constexpr std::uint64_t kKilobyte = 1u << 10;
// A speed sample spans at least this long; the estimate follows a change of the line's
// speed with this time constant, so one slow or fast burst does not swing it.
constexpr double kSampleSeconds = 0.5;
constexpr double kSpeedTimeConstant = 4.0;

WideString Number(std::uint64_t value) {
    return std::to_wstring(value);
}

WideString Tenths(std::uint64_t tenths, bool dutch) {
    return Number(tenths / 10) + (dutch ? L"," : L".") + Number(tenths % 10);
}

// "1,2 MB/s" from 1 MB/s on, "850 kB/s" below: a slow line still shows a moving figure.
WideString SpeedText(double bytesPerSecond, bool dutch) {
    const auto speed = static_cast<std::uint64_t>(bytesPerSecond);
    if (speed >= kMegabyte)
        return MegabytesText(speed, dutch) + L" MB/s";
    return Number(speed / kKilobyte) + L" kB/s";
}

// Rounded up, so the last seconds count down to 1 and never show 0.
WideString TimeLeftText(double seconds, bool dutch) {
    const auto whole = static_cast<std::uint64_t>(std::ceil(seconds));
    WideString amount;
    if (whole < 60) {
        amount = Number(whole) + L" s";
    } else if (whole < 3600) {
        amount = Number((whole + 59) / 60) + L" min";
    } else {
        const std::uint64_t minutes = (whole + 59) / 60;
        amount = Number(minutes / 60) + (dutch ? L" u " : L" h ") + Number(minutes % 60) + L" min";
    }
    return dutch ? L"nog " + amount : amount + L" left";
}

// One half of a receiving line; left < 0 when no time left is told.
WideString FiguresText(const TransferReport& report, double speed, double left, bool dutch) {
    WideString text;
    if (report.files > 0) {
        text = (dutch ? L"Bestand " : L"File ") + Number(report.file + 1) +
               (dutch ? L" van " : L" of ") + Number(report.files) + L": ";
    }
    text += MegabytesText(report.received, dutch);
    if (report.total > 0) {
        text += (dutch ? L" van " : L" of ") + MegabytesText(report.total, dutch) + L" MB";
    } else {
        text += dutch ? L" MB binnen" : L" MB received";
    }
    if (speed > 0)
        text += L", " + SpeedText(speed, dutch);
    if (left >= 0)
        text += L", " + TimeLeftText(left, dutch);
    return text;
}

WideString ResumeText(const TransferReport& report, bool dutch) {
    const WideString file = Number(report.file + 1);
    if (report.offset == 0) {
        return dutch ? L"Verbinding verbroken; bestand " + file + L" begint opnieuw"
                     : L"Connection lost; file " + file + L" starts again";
    }
    const WideString at = MegabytesText(report.offset, dutch);
    return dutch ? L"Verbinding verbroken; bestand " + file + L" gaat verder bij " + at + L" MB"
                 : L"Connection lost; file " + file + L" continues at " + at + L" MB";
}

WideString StageText(const TransferReport& report, bool dutch) {
    const WideString server = Number(report.server + 1);
    const WideString file = Number(report.file + 1);
    switch (report.stage) {
        case TransferStage::kConnecting:
            return (dutch ? L"Verbinden met server " : L"Connecting to server ") + server + L"...";
        case TransferStage::kNextServer: {
            const WideString failed = Number(report.server);
            return dutch ? L"Server " + failed + L" is mislukt; nu server " + server + L"..."
                         : L"Server " + failed + L" failed; trying server " + server + L"...";
        }
        case TransferStage::kResuming:
            return ResumeText(report, dutch);
        case TransferStage::kReused: {
            const WideString of = Number(report.files);
            return dutch ? L"Bestand " + file + L" van " + of + L" was al binnen"
                         : L"File " + file + L" of " + of + L" was already received";
        }
        case TransferStage::kInstalling:
            return dutch ? L"Installeren..." : L"Installing...";
        case TransferStage::kReceiving:
            break;
    }
    return {};
}

// A new server's run (or a count that starts again) measures its speed afresh.
void RestartSamples(TransferLine& line, std::size_t server) {
    line.server = server;
    line.receivingSince = -1;
    line.sampleAt = -1;
    line.sampleBytes = 0;
    line.speed = 0;
}

// An exponential average over samples at least kSampleSeconds apart: the weight of a
// sample grows with the time it spans, so the estimate does not depend on how often
// the engine reports.
void TakeSpeedSample(TransferLine& line, const TransferReport& report, double seconds) {
    if (report.server != line.server || report.received < line.sampleBytes)
        RestartSamples(line, report.server);
    if (line.sampleAt < 0) {
        line.receivingSince = line.sampleAt = seconds;
        line.sampleBytes = report.received;
        return;
    }
    const double span = seconds - line.sampleAt;
    if (span < kSampleSeconds)
        return;
    const double rate = static_cast<double>(report.received - line.sampleBytes) / span;
    line.speed = line.speed == 0 ? rate
                                 : line.speed + (rate - line.speed) *
                                                    (1 - std::exp(-span / kSpeedTimeConstant));
    line.sampleAt = seconds;
    line.sampleBytes = report.received;
}

double SecondsLeft(const TransferLine& line, const TransferReport& report, double seconds) {
    if (report.total <= report.received || line.speed <= 0 ||
        seconds - line.receivingSince < kTimeLeftAfter) {
        return -1;
    }
    return static_cast<double>(report.total - report.received) / line.speed;
}

bool Show(TransferLine& line, WideString text, double seconds, bool figures) {
    line.showsFigures = figures;
    if (text == line.text)
        return false;
    line.text = std::move(text);
    line.shownAt = seconds;
    return true;
}

bool ShowFigures(TransferLine& line, const TransferReport& report, double seconds) {
    TakeSpeedSample(line, report, seconds);
    if (seconds < line.holdUntil)
        return false;
    if (line.showsFigures && seconds - line.shownAt < kTransferLinePause)
        return false;
    const double left = SecondsLeft(line, report, seconds);
    return Show(line,
                FiguresText(report, line.speed, left, true) + L"\n" +
                    FiguresText(report, line.speed, left, false),
                seconds, true);
}

}  // namespace

WideString MegabytesText(std::uint64_t bytes, bool dutch) {
    // Tenths first from the whole megabytes, so the product stays far below 2^64.
    const std::uint64_t tenths = bytes / kMegabyte * 10 + bytes % kMegabyte * 10 / kMegabyte;
    return Tenths(tenths, dutch);
}

bool AdvanceTransferLine(TransferLine& line, const TransferReport& report, double seconds) {
    const WideString text = StageText(report, true) + L"\n" + StageText(report, false);
    switch (report.stage) {
        case TransferStage::kReceiving:
            return ShowFigures(line, report, seconds);
        case TransferStage::kConnecting:
            // The next server's notice stays while its connection is made.
            RestartSamples(line, report.server);
            if (seconds < line.holdUntil)
                return false;
            return Show(line, text, seconds, false);
        case TransferStage::kNextServer:
        case TransferStage::kResuming:
            RestartSamples(line, report.server);
            line.holdUntil = seconds + kTransferNoticeSeconds;
            return Show(line, text, seconds, false);
        case TransferStage::kReused:
            if (seconds < line.holdUntil ||
                (line.showsFigures && seconds - line.shownAt < kTransferLinePause)) {
                return false;
            }
            return Show(line, text, seconds, true);
        case TransferStage::kInstalling:
            line.holdUntil = 0;
            return Show(line, text, seconds, false);
    }
    return false;
}
