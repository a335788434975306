// Entry point of qel: compares the first argument with the built-in command names in a fixed
// order and hands the command line to the first match; anything else goes to the plug-ins'
// command tables. Nothing is loaded before the dispatch, so help and type never load a plug-in.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "help_text.h"
#include "options.h"
#include "qel/plugin_api.h"
#include "qor/base/text.h"
#include "qor/container/qel2_format.h"
#include "qor/host/app_commands.h"
#include "qor/host/plugin_manager.h"

namespace qel {

bool commandHelpAsked(int argc, char** argv) {
    return argc >= 3 && isHelpWord(argv[2]);
}

int showHelp(Command cmd, int argc, char** argv) {
    std::fputs(helpAsked(cmd, argc, argv, 2).c_str(), stdout);
    return 0;
}

namespace {

bool is(const char* arg, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (!std::strcmp(arg, n)) return true;
    return false;
}

// An app container is a container whose kind word (offset 44, low 16 bits) is 6.
bool isAppContainer(const char* path) {
    qor::qel2::Header h;
    return qor::qel2::peekContainer(path, &h, nullptr) == qor::qel2::PeekStatus::Ok &&
           qor::qel2::headerKind(h) == qor::qel2::kFkApp;
}

int cmdRun(int argc, char** argv) {
    if (argc == 2) {
        std::fputs(commandRow(Command::Run).usageEn, stderr);
        return 2;
    }
    if (commandHelpAsked(argc, argv)) return showHelp(Command::Run, argc, argv);
    std::string target = argv[2];
    if (qor::endsWith(target, ".qelb") || qor::endsWith(target, ".qela"))
        return qor::cmdRunModuleFile(target.c_str(), argc, argv, 3);
    if (isAppContainer(argv[2])) return qor::cmdRunAppContainer(argv[2], argc, argv, 3);
    if (qor::endsWith(target, ".qels")) {
        // App source runs once compiled; the module name is the source's with ".qelb".
        const std::string module = target.substr(0, target.size() - 5) + ".qelb";
        std::fprintf(stderr,
                     "qel run: %s is app source, which runs once compiled: qel_qelc %s -o %s, "
                     "then qel run %s\n",
                     target.c_str(), target.c_str(), module.c_str(), module.c_str());
        return 2;
    }
    return cmdRunModel(argc, argv);
}

int cmdPluginCommand(int argc, char** argv) {
    qor::PluginManager& pm = qor::PluginManager::instance();
    pm.loadAll();
    int rc = pm.runCommand(argv[1], argc - 1, const_cast<const char**>(argv + 1));
    if (rc == QEL_NOT_FOUND) {
        std::fprintf(stderr,
                     "qel: unknown command '%s'\nplugin providing command '%s' is not installed\n",
                     argv[1], argv[1]);
        return 2;
    }
    if (rc == QEL_OK) return 0;
    std::fprintf(stderr, "qel: plugin command '%s' failed\n", argv[1]);
    return 1;
}

// help [COMMAND] [-c | -e]: the general help, or one command's.
int helpCommand(int argc, char** argv) {
    const CommandRow* row =
        argc > 2 && argv[2][0] != '-' ? findCommand(Program::Qel, argv[2]) : nullptr;
    if (!row || (row->id == Command::Help && std::strcmp(argv[2], "help") != 0)) {
        std::fputs(helpWantsZh(argc, argv, 2) ? kHelpZh : kHelpEn, stdout);
        return 0;
    }
    std::fputs(commandHelp(row->id, helpWantsZh(argc, argv, 3)).c_str(), stdout);
    return 0;
}

// The commands whose arguments the handed-on command reads: -h or --help anywhere among them
// asks for the table's help; listings see only the word after the command.
bool helpAskedOf(Command cmd, int argc, char** argv) {
    switch (cmd) {
        case Command::PackApk:  // its first word is always the container
        case Command::Update:
        case Command::Source:
        case Command::AddSource:
            for (int i = 2; i < argc; ++i)
                if (isHelpWord(argv[i])) return true;
            return false;
        case Command::Plugins:
        case Command::Runtime:
        case Command::Backend:
        case Command::Execution:
        case Command::Importer:
        case Command::Tokenizer:
        case Command::Sampler:
        case Command::Trainer:
            return commandHelpAsked(argc, argv);
        default:
            return false;
    }
}

int dispatch(int argc, char** argv) {
    const char* cmd = argv[1];
    if (is(cmd, {"help", "-help", "-h", "--help"})) return helpCommand(argc, argv);
    if (const CommandRow* row = findCommand(Program::Qel, cmd);
        row && helpAskedOf(row->id, argc, argv))
        return showHelp(row->id, argc, argv);
    if (is(cmd, {"tune"})) return cmdTune(argc, argv);
    if (is(cmd, {"runtime", "backend", "execution", "executions", "importer", "importers",
                 "trainer", "trainers", "tokenizer", "tokenizers", "sampler", "samplers"}))
        return cmdListing(argc, argv);
    if (is(cmd, {"ls"})) return cmdLs(argc, argv);
    if (is(cmd, {"plugins", "plugin"})) return cmdPlugins(argc, argv);
    if (is(cmd, {"chat"})) return cmdChat(argc, argv);
    if (is(cmd, {"run"})) return cmdRun(argc, argv);
    if (is(cmd, {"bench"})) return cmdBench(argc, argv);
    if (is(cmd, {"info"})) return cmdInfo(argc, argv);
    if (is(cmd, {"type"})) return cmdType(argc, argv);
    if (is(cmd, {"store"})) return cmdStore(argc, argv);
    if (is(cmd, {"pack"})) return cmdPack(argc, argv);
    if (is(cmd, {"appinfo"})) return cmdAppInfo(argc, argv);
    if (is(cmd, {"pack-apk"})) return cmdPackApk(argc, argv);
    if (is(cmd, {"update", "install", "remove", "uninstall"})) return cmdPackage(argc, argv);
    if (is(cmd, {"upgrade"})) return cmdUpgrade(argc, argv);
    if (is(cmd, {"source", "add-source", "addrepo"})) return cmdPackage(argc, argv);
    if (is(cmd, {"convert"})) return cmdConvert(argc, argv);
    return cmdPluginCommand(argc, argv);
}

}  // namespace

}  // namespace qel

int main(int argc, char** argv) {
    if (argc <= 1) {
        std::fputs(qel::kHelpEn, stdout);
        return 2;
    }
    return qel::dispatch(argc, argv);
}
