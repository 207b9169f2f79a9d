// The release key's passphrase: where it comes from (a file, the environment, the
// terminal) and the one buffer that holds it, wiped when it goes out of scope. Never from
// the command line, which every user of the machine can read in the process list.
#pragma once

#include <cstddef>
#include <string>

#include "subcommands.h"

// The environment variable a CI job sets instead of typing the passphrase.
constexpr char kPassphraseVariable[] = "TOLBEX_KEY_PASSPHRASE";
// The option that names a file whose first line is the passphrase.
constexpr char kPassphraseFileOption[] = "--passphrase-file";

// A passphrase in a fixed buffer, never copied and never reallocated (a std::string would
// leave stale copies behind when it grows), so the one copy is wiped with OPENSSL_cleanse
// when the object goes.
class Passphrase {
  public:
    static constexpr std::size_t kMaxBytes = 1023;

    Passphrase() = default;
    ~Passphrase();
    Passphrase(const Passphrase&) = delete;
    Passphrase& operator=(const Passphrase&) = delete;

    const char* data() const { return bytes_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool SameAs(const Passphrase& other) const;
    // Appends one byte; false when kMaxBytes are held already (the byte is dropped).
    bool Append(char byte);
    void Wipe();

  private:
    char bytes_[kMaxBytes + 1] = {};
    std::size_t size_ = 0;
};

// Where a subcommand takes the passphrase from, in this order: the file of
// --passphrase-file when one is given; else TOLBEX_KEY_PASSPHRASE when it is set (also
// when set to nothing, which then counts as an empty passphrase rather than a reason to
// prompt); else the controlling terminal, without echo.
struct PassphraseSource {
    std::string file;
};

// When args[i] is --passphrase-file, takes it and its value into source, moves i onto the
// value and returns true; on a missing value, also true with the reason in error.
// False for any other argument.
bool TakePassphraseOption(const Args& args, std::size_t& i, PassphraseSource& source,
                          std::string& error);

// The arguments of keygen and sign: operands in order, --passphrase-file FILE into source,
// and switchName (null for none) into switchGiven. False with the reason for any other
// option or --passphrase-file without its value.
bool SplitKeyArgs(const Args& args, const char* switchName, PassphraseSource& source,
                  std::vector<std::string>& operands, bool& switchGiven, std::string& error);

// One passphrase from source; prompt is shown only on the terminal. False with one line
// in error when the file cannot be read, the passphrase is longer than kMaxBytes, or there
// is no terminal to ask on; an empty passphrase is returned as it is.
bool ReadPassphrase(const PassphraseSource& source, const std::string& prompt, Passphrase& out,
                    std::string& error);

// The passphrase for a new key at keyPath: from the file or the environment once, or on
// the terminal twice, and both times the same. False with one line in error as above,
// when the two differ, or when it is empty.
bool ReadNewPassphrase(const PassphraseSource& source, const std::string& keyPath, Passphrase& out,
                       std::string& error);
