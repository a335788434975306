// The package commands of qel: handed to the package manager with the process's own argument
// vector, except add-source and addrepo (rewritten to "source add") and update (the install
// command in list-only mode).
#include <cstring>
#include <vector>

#include "commands.h"
#include "qor/pkg/package_manager.h"

namespace qel {

int cmdPackage(int argc, char** argv) {
    const char* cmd = argv[1];
    if (!std::strcmp(cmd, "update")) {
        qor::pkg::gOnlyUpdate = true;
        int rc = qor::pkg::cmdInstall(argc, argv);
        qor::pkg::gOnlyUpdate = false;
        return rc;
    }
    if (!std::strcmp(cmd, "install")) return qor::pkg::cmdInstall(argc, argv);
    if (!std::strcmp(cmd, "remove") || !std::strcmp(cmd, "uninstall"))
        return qor::pkg::cmdRemove(argc, argv);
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
    return qor::pkg::cmdUpgrade(argc, argv);
}

}  // namespace qel
