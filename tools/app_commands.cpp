// The command lines of the app commands that do not run an app (pack, appinfo, pack-apk) and of
// the store: read through the option table, then handed to the host's commands.
#include <cstdio>

#include "commands.h"
#include "qor/host/app_commands.h"

namespace qel {

namespace {

// Parses argv[first..] for `cmd`; -1 to go on, else the exit code (the help printed: 0).
int read(Command cmd, int argc, char** argv, int first, ParseRules& rules, ParsedLine& line) {
    if (!parseCommandLine(cmd, argc, argv, first, rules, line)) return 2;
    return line.help ? showHelp(cmd, argc, argv) : -1;
}

// The rules of a command that names itself in its refusals: `unknown` is its line for a word
// it does not take, no "--name=value" form.
ParseRules ownRules(const char* unknown, int maxPositional,
                    ParseRules::Missing missing = ParseRules::Missing::Unknown) {
    ParseRules rules;
    rules.maxPositional = maxPositional;
    rules.inlineValues = false;
    rules.unknownFormat = unknown;
    rules.missing = missing;
    return rules;
}

int usage(Command cmd) {
    std::fputs(commandRow(cmd).usageEn, stderr);
    return 2;
}

}  // namespace

int cmdStore(int argc, char** argv) {
    ParseRules rules = ownRules("qel store: unknown option '%s'\n", 0);
    ParsedLine line;
    if (int rc = read(Command::Store, argc, argv, 2, rules, line); rc >= 0) return rc;
    std::string qelb, qel;
    for (const Given& g : line.given) (g.id == Opt::StoreQelb ? qelb : qel) = g.values[0];
    return qor::cmdStore(qelb, qel, argc, argv);
}

int cmdPack(int argc, char** argv) {
    ParseRules rules = ownRules("qel pack: unknown option '%s'\n", 1);
    rules.missingIsFirstPositional = true;
    ParsedLine line;
    if (int rc = read(Command::Pack, argc, argv, 2, rules, line); rc >= 0) return rc;
    if (line.positional.empty()) return usage(Command::Pack);
    qor::PackAppRequest req;
    req.input = line.positional[0];
    req.version = optionRow(Opt::AppVersion).defaultText;
    for (const Given& g : line.given) {
        const std::string& v = g.values[0];
        switch (g.id) {
            case Opt::PackOut:
                req.out = v;
                break;
            case Opt::AppName:
                req.name = v;
                break;
            case Opt::AppDesc:
                req.desc = v;
                break;
            case Opt::Assets:
                req.assets = v;
                break;
            case Opt::AppVersion:
                req.version = v;
                break;
            default:
                break;
        }
    }
    return qor::cmdPackApp(req);
}

int cmdAppInfo(int argc, char** argv) {
    if (argc < 3) return usage(Command::AppInfo);
    ParseRules rules =
        ownRules("qel appinfo: unknown argument '%s'\n", 1, ParseRules::Missing::Message);
    ParsedLine line;
    if (int rc = read(Command::AppInfo, argc, argv, 2, rules, line); rc >= 0) return rc;
    if (line.positional.empty()) return usage(Command::AppInfo);
    return qor::cmdAppInfo(line.positional[0].c_str(), !line.given.empty());
}

int cmdPackApk(int argc, char** argv) {
    if (argc < 3) return usage(Command::PackApk);
    ParseRules rules =
        ownRules("qel pack-apk: unknown option '%s'\n", 0, ParseRules::Missing::Silent);
    ParsedLine line;
    if (int rc = read(Command::PackApk, argc, argv, 3, rules, line); rc >= 0) return rc;
    qor::PackApkRequest req;
    req.input = argv[2];
    for (const Given& g : line.given) {
        const std::string& v = g.values[0];
        if (g.id == Opt::ApkOut) req.out = v;
        if (g.id == Opt::ApkName) req.name = v;
        if (g.id == Opt::ApkPackage) req.package = v;
    }
    return qor::cmdPackApk(req);
}

}  // namespace qel
