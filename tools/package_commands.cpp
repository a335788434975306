// The package commands of qel: their command lines read through the option table and handed to
// the package manager; add-source and addrepo are rewritten to "source add", and update is the
// install run in list-only mode.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "commands.h"
#include "qor/pkg/package_manager.h"

namespace qel {

namespace {

// The install directory: --dir, else $HOME/.qel/plugin; false after saying why there is none.
bool installDir(const ParsedLine& line, std::string& dir) {
    for (const Given& g : line.given)
        if (g.id == Opt::Dir) dir = g.values[0];
    if (givenIn(line, Opt::Dir)) return true;
    const char* home = std::getenv("HOME");
    if (!home) {
        std::fputs("qel: HOME not set; use --dir\n", stderr);
        return false;
    }
    dir = std::string(home) + "/.qel/plugin";
    return true;
}

int install(Command cmd, int argc, char** argv) {
    ParseRules rules;
    rules.inlineValues = false;
    ParsedLine line;
    if (!parseCommandLine(cmd, argc, argv, 2, rules, line)) return 2;
    if (line.help) return showHelp(cmd, argc, argv);
    qor::pkg::InstallOptions opt;
    opt.names = line.positional;
    for (const Given& g : line.given) {
        if (g.id == Opt::Repo) opt.repo = g.values[0];
        if (g.id == Opt::Force) opt.force = opt.takeOver = true;
        if (g.id == Opt::Yes) opt.yes = true;
        if (g.id == Opt::List) opt.list = true;
    }
    if (!installDir(line, opt.dir)) return 2;
    if (cmd != Command::Update) return qor::pkg::runInstall(opt);
    qor::pkg::gOnlyUpdate = true;
    const int rc = qor::pkg::runInstall(opt);
    qor::pkg::gOnlyUpdate = false;
    return rc;
}

// remove and upgrade: names, --dir and -y. 0 or 2 after the help or an error, -1 to go on.
int nameOptions(Command cmd, int argc, char** argv, qor::pkg::NameOptions& opt) {
    ParseRules rules;
    rules.inlineValues = false;
    rules.missingFormat = "qel: %s needs a value\n";
    ParsedLine line;
    if (!parseCommandLine(cmd, argc, argv, 2, rules, line)) return 2;
    if (line.help) return showHelp(cmd, argc, argv);
    for (const std::string& n : line.positional) {
        if (n.empty()) {
            // An empty name would match every installed package.
            std::fputs("qel: empty package name\n", stderr);
            return 2;
        }
    }
    opt.names = line.positional;
    opt.yes = givenIn(line, Opt::Yes);
    return installDir(line, opt.dir) ? -1 : 2;
}

int remove(int argc, char** argv) {
    static const char kNoNames[] = "usage: qel remove <name ...> (qel plugin ls)\n";
    if (argc <= 2) {
        std::fputs(kNoNames, stderr);
        return 2;
    }
    qor::pkg::NameOptions opt;
    if (int rc = nameOptions(Command::Remove, argc, argv, opt); rc >= 0) return rc;
    if (opt.names.empty()) {
        std::fputs(kNoNames, stderr);
        return 2;
    }
    return qor::pkg::cmdRemove(opt);
}

}  // namespace

int cmdPackage(int argc, char** argv) {
    const char* cmd = argv[1];
    if (!std::strcmp(cmd, "update")) return install(Command::Update, argc, argv);
    if (!std::strcmp(cmd, "install")) return install(Command::Install, argc, argv);
    if (!std::strcmp(cmd, "remove") || !std::strcmp(cmd, "uninstall")) return remove(argc, argv);
    if (!std::strcmp(cmd, "add-source") || !std::strcmp(cmd, "addrepo")) {
        static char source[] = "source", add[] = "add";
        std::vector<char*> args = {argv[0], source, add};
        for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
        int n = int(args.size());
        args.push_back(nullptr);
        return qor::pkg::cmdSource(n, args.data());
    }
    return qor::pkg::cmdSource(argc, argv);
}

int cmdUpgrade(int argc, char** argv) {
    qor::pkg::NameOptions opt;
    if (int rc = nameOptions(Command::Upgrade, argc, argv, opt); rc >= 0) return rc;
    return qor::pkg::cmdUpgrade(opt);
}

}  // namespace qel
