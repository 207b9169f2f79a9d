// Passphrases from a file, the environment or the terminal. On the terminal, echo is off
// only while the passphrase is typed: the mode is put back on every way out of the read,
// and a signal that ends the process meanwhile (Ctrl-C, Ctrl-\, a kill, a hang-up) puts
// it back first, so a shell is never left without echo.
#include "passphrase.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

constexpr char kTerminal[] = "/dev/tty";
constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// The terminal whose echo is off, for the signal handler: set before the handler is
// installed and cleared after it is removed.
int gQuietTerminal = -1;
termios gSpokenMode{};

extern "C" void RestoreEchoAndEnd(int signal) {
    tcsetattr(gQuietTerminal, TCSANOW, &gSpokenMode);
    const ssize_t ignored = write(gQuietTerminal, "\n", 1);
    (void)ignored;
    // SA_RESETHAND has put the default action back; it ends the process as soon as this
    // handler returns and the signal is unblocked.
    raise(signal);
}

// Echo off on a terminal for the lifetime of the object; ok() false when the terminal's
// mode cannot be read or set (then nothing was changed).
class EchoOff {
  public:
    explicit EchoOff(int terminal) : terminal_(terminal) {
        if (tcgetattr(terminal, &gSpokenMode) != 0)
            return;
        gQuietTerminal = terminal;
        struct sigaction restore {};
        restore.sa_handler = RestoreEchoAndEnd;
        restore.sa_flags = SA_RESETHAND;
        sigemptyset(&restore.sa_mask);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
            sigaction(kEndingSignals[i], &restore, &previous_[i]);
        }
        termios quiet = gSpokenMode;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ok_ = tcsetattr(terminal, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (gQuietTerminal < 0)
            return;
        tcsetattr(terminal_, TCSANOW, &gSpokenMode);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
            sigaction(kEndingSignals[i], &previous_[i], nullptr);
        }
        gQuietTerminal = -1;
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    bool ok() const { return ok_; }

  private:
    int terminal_;
    bool ok_ = false;
    struct sigaction previous_[std::size(kEndingSignals)] = {};
};

void WriteText(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

enum class LineEnd { kWhole, kTooLong, kFailed };

// Reads one line into out, a byte at a time so that nothing beyond the line is taken into
// a buffer of its own. The line ends at LF, CR or the end of the input. kFailed leaves
// errno from read.
LineEnd ReadLine(int fd, Passphrase& out) {
    char byte = 0;
    for (;;) {
        const ssize_t n = read(fd, &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return LineEnd::kFailed;
        if (n == 0 || byte == '\n' || byte == '\r')
            break;
        if (!out.Append(byte)) {
            OPENSSL_cleanse(&byte, 1);
            return LineEnd::kTooLong;
        }
    }
    OPENSSL_cleanse(&byte, 1);
    return LineEnd::kWhole;
}

std::string TooLong() {
    return "the passphrase is longer than " + std::to_string(Passphrase::kMaxBytes) + " bytes";
}

bool ReadFromFile(const std::string& path, Passphrase& out, std::string& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    LineEnd end = LineEnd::kFailed;
    if (fd >= 0) {
        end = ReadLine(fd, out);
        const int readError = errno;
        close(fd);
        errno = readError;
    }
    if (end == LineEnd::kFailed)
        error = "cannot read passphrase file " + path + ": " + std::strerror(errno);
    else if (end == LineEnd::kTooLong)
        error = TooLong() + " (" + path + ")";
    return end == LineEnd::kWhole;
}

bool ReadFromEnvironment(const char* value, Passphrase& out, std::string& error) {
    for (const char* at = value; *at != '\0'; ++at) {
        if (!out.Append(*at)) {
            error = TooLong() + " (" + kPassphraseVariable + ")";
            return false;
        }
    }
    return true;
}

bool ReadFromTerminal(const std::string& prompt, Passphrase& out, std::string& error) {
    const int terminal = open(kTerminal, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) {
        error = std::string("no passphrase: no terminal to ask on; give ") + kPassphraseFileOption +
                " FILE or set " + kPassphraseVariable;
        return false;
    }
    LineEnd end = LineEnd::kFailed;
    {
        EchoOff quiet(terminal);
        if (quiet.ok()) {
            WriteText(terminal, prompt);
            end = ReadLine(terminal, out);
            WriteText(terminal, "\n");  // the Enter that was not echoed
        }
    }
    close(terminal);
    if (end == LineEnd::kFailed)
        error = std::string("cannot read the passphrase from ") + kTerminal;
    else if (end == LineEnd::kTooLong)
        error = TooLong();
    return end == LineEnd::kWhole;
}

bool FromTerminal(const PassphraseSource& source) {
    return source.file.empty() && std::getenv(kPassphraseVariable) == nullptr;
}

}  // namespace

Passphrase::~Passphrase() {
    Wipe();
}

bool Passphrase::SameAs(const Passphrase& other) const {
    return size_ == other.size_ && std::memcmp(bytes_, other.bytes_, size_) == 0;
}

bool Passphrase::Append(char byte) {
    if (size_ == kMaxBytes)
        return false;
    bytes_[size_++] = byte;
    return true;
}

void Passphrase::Wipe() {
    OPENSSL_cleanse(bytes_, sizeof bytes_);
    size_ = 0;
}

bool TakePassphraseOption(const Args& args, std::size_t& i, PassphraseSource& source,
                          std::string& error) {
    if (args[i] != kPassphraseFileOption)
        return false;
    if (i + 1 == args.size())
        error = args[i] + " needs a value";
    else
        source.file = args[++i];
    return true;
}

bool SplitKeyArgs(const Args& args, const char* switchName, PassphraseSource& source,
                  std::vector<std::string>& operands, bool& switchGiven, std::string& error) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (TakePassphraseOption(args, i, source, error)) {
            if (!error.empty())
                return false;
        } else if (switchName != nullptr && args[i] == switchName) {
            switchGiven = true;
        } else if (args[i].rfind("--", 0) == 0) {
            error = "unknown option " + args[i];
            return false;
        } else {
            operands.push_back(args[i]);
        }
    }
    return true;
}

bool ReadPassphrase(const PassphraseSource& source, const std::string& prompt, Passphrase& out,
                    std::string& error) {
    out.Wipe();
    bool ok = false;
    if (!source.file.empty())
        ok = ReadFromFile(source.file, out, error);
    else if (const char* value = std::getenv(kPassphraseVariable))
        ok = ReadFromEnvironment(value, out, error);
    else
        ok = ReadFromTerminal(prompt, out, error);
    if (!ok)
        out.Wipe();
    return ok;
}

bool ReadNewPassphrase(const PassphraseSource& source, const std::string& keyPath, Passphrase& out,
                       std::string& error) {
    if (!ReadPassphrase(source, "Passphrase for the new key " + keyPath + ": ", out, error))
        return false;
    if (out.empty()) {
        error =
            "an empty passphrase leaves the key unprotected; give one, or --no-passphrase "
            "for a plain key";
        return false;
    }
    if (FromTerminal(source)) {
        Passphrase again;
        if (!ReadPassphrase(source, "The same passphrase again: ", again, error)) {
            out.Wipe();
            return false;
        }
        if (!again.SameAs(out)) {
            out.Wipe();
            error = "the two passphrases differ";
            return false;
        }
    }
    return true;
}
