// The package commands of qel: handed to the package manager with the process's own argument
// vector, except add-source and addrepo (rewritten to "source add") and update (the install
// command in its reporting mode). Their messages are printed here, by the reporter they get.
#include <cstring>
#include <vector>

#include "commands.h"
#include "qor/pkg/package_manager.h"

namespace qel {

int cmdPackage(int argc, char** argv) {
    qor::pkg::StdioReporter out;
    const char* cmd = argv[1];
    if (!std::strcmp(cmd, "update"))
        return qor::pkg::cmdInstall(argc, argv, qor::pkg::InstallMode::Update, out);
    if (!std::strcmp(cmd, "install"))
        return qor::pkg::cmdInstall(argc, argv, qor::pkg::InstallMode::Install, out);
    if (!std::strcmp(cmd, "remove") || !std::strcmp(cmd, "uninstall"))
        return qor::pkg::cmdRemove(argc, argv, out);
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
    qor::pkg::StdioReporter out;
    return qor::pkg::cmdUpgrade(argc, argv, out);
}

}  // namespace qel
