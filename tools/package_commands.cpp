// The package commands of qel: handed to the package manager with the process's own argument
// vector, except add-source and addrepo (rewritten to "source add") and update (the install
// command in its reporting mode). Their messages are printed here, by the reporter they get.
// The help of install, update, remove and upgrade, and the refusal of an option they do not
// take, come from the option table first.
#include <cstring>
#include <vector>

#include "commands.h"
#include "qor/pkg/package_manager.h"

namespace qel {

namespace {

// The table's check of a package command's line: -1 to hand it on, else the exit code after
// the help (0) or a refusal (2). The package manager reads the values.
int checked(Command cmd, int argc, char** argv) {
    ParseRules rules;
    rules.inlineValues = false;
    if (cmd == Command::Remove || cmd == Command::Upgrade)
        rules.missingFormat = "qel: %s needs a value\n";
    ParsedLine line;
    if (!parseCommandLine(cmd, argc, argv, 2, rules, line)) return 2;
    return line.help ? showHelp(cmd, argc, argv) : -1;
}

}  // namespace

int cmdPackage(int argc, char** argv) {
    qor::pkg::StdioReporter out;
    const char* cmd = argv[1];
    if (!std::strcmp(cmd, "update")) {
        if (int rc = checked(Command::Update, argc, argv); rc >= 0) return rc;
        return qor::pkg::cmdInstall(argc, argv, qor::pkg::InstallMode::Update, out);
    }
    if (!std::strcmp(cmd, "install")) {
        if (int rc = checked(Command::Install, argc, argv); rc >= 0) return rc;
        return qor::pkg::cmdInstall(argc, argv, qor::pkg::InstallMode::Install, out);
    }
    if (!std::strcmp(cmd, "remove") || !std::strcmp(cmd, "uninstall")) {
        // Without names remove says how to find them; the package manager prints that.
        if (argc > 2)
            if (int rc = checked(Command::Remove, argc, argv); rc >= 0) return rc;
        return qor::pkg::cmdRemove(argc, argv, out);
    }
    if (!std::strcmp(cmd, "add-source") || !std::strcmp(cmd, "addrepo")) {
        static char source[] = "source", add[] = "add";
        std::vector<char*> args = {argv[0], source, add};
        for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
        int n = int(args.size());
        args.push_back(nullptr);
        return qor::pkg::cmdSource(n, args.data(), out);
    }
    return qor::pkg::cmdSource(argc, argv, out);
}

int cmdUpgrade(int argc, char** argv) {
    if (int rc = checked(Command::Upgrade, argc, argv); rc >= 0) return rc;
    qor::pkg::StdioReporter out;
    return qor::pkg::cmdUpgrade(argc, argv, out);
}

}  // namespace qel
