// tolbex-publish: the publisher's tool for signed installer releases. main() only picks
// the subcommand from the table below; each one lives in its own file.
#include <cstdio>
#include <cstring>

#include "subcommands.h"

namespace {

// One subcommand: name is matched exactly against argv[1], run gets the arguments after it, and
// summary is Usage's line, its second line indented to line up.
struct Subcommand {
    const char* name;
    int (*run)(const Args&);
    const char* summary;
};

// The order here is the order of the usage listing and of the search in main.
constexpr Subcommand kSubcommands[] = {
    {"keygen", RunKeygen,
     "keygen [--no-passphrase] KEYFILE\n"
     "                           new P-256 key, encrypted; prints its public blob"},
    {"sign", RunSign, "sign KEYFILE MANIFEST    writes MANIFEST.sig"},
    {"release", RunRelease,
     "release --version X.Y.Z --key KEYFILE --out DIR FILE...\n"
     "                           a signed release in DIR/update/"},
    {"check", RunCheck,
     "check DIR|URL [DIR|URL] --key HEX...\n"
     "                           verifies a release or a live server as the installer would"},
};

// Returns code so that callers can write return Usage(...): stdout with 0 when help was asked for,
// stderr with 2 on misuse.
int Usage(std::FILE* out, int code) {
    std::fputs("usage: tolbex-publish SUBCOMMAND ARGS...   (SUBCOMMAND --help for details)\n\n",
               out);
    for (const Subcommand& sub : kSubcommands) std::fprintf(out, "  %s\n", sub.summary);
    return code;
}

}  // namespace

// Looks at every argument, so "keygen KEY --help" asks for help too.
bool WantsHelp(const Args& args) {
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h")
            return true;
    }
    return false;
}

// Prints "tolbex-publish NAME: MESSAGE" and returns code, so a subcommand can return Fail(...) as
// its exit status.
int Fail(const char* name, const std::string& message, int code) {
    std::fprintf(stderr, "tolbex-publish %s: %s\n", name, message.c_str());
    return code;
}

// Every {name} is replaced by its value. The search resumes after the inserted value, so a value
// that contains its own mark is not replaced again and the loop ends. Pairs are applied in order,
// so a later pair can replace marks that an earlier value brought in.
std::string FillIn(const std::string& text,
                   const std::vector<std::pair<std::string, std::string>>& values) {
    std::string filled = text;
    for (const auto& [name, value] : values) {
        const std::string mark = "{" + name + "}";
        for (std::size_t at = filled.find(mark); at != std::string::npos;
             at = filled.find(mark, at + value.size())) {
            filled.replace(at, mark.size(), value);
        }
    }
    return filled;
}

// Only argv[1] is checked for help here; "keygen --help" goes to the subcommand. Without a
// subcommand, or with an unknown one, the usage goes to stderr with exit 2.
int main(int argc, char** argv) {
    if (argc < 2)
        return Usage(stderr, 2);
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        return Usage(stdout, 0);
    }
    const Args rest(argv + 2, argv + argc);
    for (const Subcommand& sub : kSubcommands) {
        if (std::strcmp(argv[1], sub.name) == 0)
            return sub.run(rest);
    }
    std::fprintf(stderr, "tolbex-publish: unknown subcommand '%s'\n", argv[1]);
    return Usage(stderr, 2);
}
