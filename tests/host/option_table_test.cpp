// The option table behind the parsers and the help of qel, qel_qelc and qel_flutter_pack: every
// row parses for the commands that take it, is refused by the commands that do not, and shows
// in the help of each command that takes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "options.h"
#include "process.h"
#include "temp_dir.h"

namespace {

using qel::Command;
using qel::CommandRow;
using qel::Kind;
using qel::Opt;
using qel::OptionRow;
using qel::testing::ProcessResult;
using qel::testing::runProcess;

// Values the row accepts.
std::vector<std::string> goodValues(const OptionRow& r) {
    switch (r.kind) {
        case Kind::Flag:
            return {};
        case Kind::Count:
            return {std::to_string((long long)r.lo + 1)};
        case Kind::Number:
            return {"0.5"};
        case Kind::Seed:
            return {"7"};
        case Kind::KvType:
            return {"q8_0"};
        case Kind::Device:
            return {"0", "all"};
        case Kind::Text:
            return {"x"};
    }
    return {};
}

bool takenUnder(Command cmd, const std::string& spelling) {
    bool taken = false;
    qel::findOption(cmd, spelling, taken);
    return taken;
}

TEST(OptionTable, RowsAreWhole) {
    std::set<int> opts;
    for (const OptionRow& r : qel::optionRows()) {
        EXPECT_TRUE(opts.insert(int(r.id)).second) << "two rows for option " << int(r.id);
        ASSERT_NE(r.names[0], nullptr);
        EXPECT_NE(r.commands, 0u) << r.names[0];
        EXPECT_TRUE(r.helpEn && *r.helpEn && r.helpZh && *r.helpZh) << r.names[0];
        EXPECT_EQ(r.kind == Kind::Flag, r.metaEn == nullptr) << r.names[0];
        EXPECT_EQ(r.metaEn == nullptr, r.metaZh == nullptr) << r.names[0];
    }
    EXPECT_EQ(opts.size(), size_t(Opt::Platform) + 1) << "every option has its row";
    std::set<int> cmds;
    for (const CommandRow& c : qel::commandRows()) {
        EXPECT_TRUE(cmds.insert(int(c.id)).second);
        EXPECT_TRUE(c.usageEn && c.usageZh) << c.names[0];
    }
    EXPECT_EQ(cmds.size(), size_t(Command::Count));
    // One spelling means one option to each command.
    for (const CommandRow& c : qel::commandRows()) {
        std::set<std::string> seen;
        for (const OptionRow& r : qel::optionRows())
            if (r.commands & qel::bit(c.id))
                for (const char* n : r.names) {
                    if (n) {
                        EXPECT_TRUE(seen.insert(n).second) << c.names[0] << " " << n;
                    }
                }
    }
}

// The parser over the table: each spelling of each row, with a value in range, for each command
// that takes it; with "=value" too where one value is taken.
TEST(OptionTable, EveryRowParses) {
    for (const OptionRow& r : qel::optionRows()) {
        for (const CommandRow& c : qel::commandRows()) {
            if (!(r.commands & qel::bit(c.id))) continue;
            for (const char* name : r.names) {
                if (!name) break;
                std::vector<std::string> args = {"prog", "cmd", name};
                for (const std::string& v : goodValues(r)) args.push_back(v);
                std::vector<char*> argv;
                for (std::string& a : args) argv.push_back(a.data());
                qel::ParsedLine line;
                const std::string what = std::string(c.names[0]) + " " + name;
                ASSERT_TRUE(qel::parseCommandLine(c.id, int(argv.size()), argv.data(), 2,
                                                  qel::ParseRules{}, line))
                    << what;
                if (r.id == Opt::Help) {
                    EXPECT_TRUE(line.help) << what;
                    continue;
                }
                ASSERT_EQ(line.given.size(), 1u) << what;
                EXPECT_EQ(line.given[0].id, r.id) << what;
                EXPECT_EQ(line.given[0].spelling, name) << what;
                EXPECT_EQ(line.given[0].values, goodValues(r)) << what;
                EXPECT_TRUE(line.positional.empty()) << what;
            }
        }
    }
}

// The parser over the table refuses each row for each command that does not take it.
TEST(OptionTable, EveryRowIsRefusedWhereItIsNotTaken) {
    for (const CommandRow& c : qel::commandRows()) {
        for (const OptionRow& r : qel::optionRows()) {
            if ((r.commands & qel::bit(c.id)) || takenUnder(c.id, r.names[0])) continue;
            std::vector<std::string> args = {"prog", "cmd", r.names[0]};
            for (const std::string& v : goodValues(r)) args.push_back(v);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            qel::ParsedLine line;
            ::testing::internal::CaptureStderr();
            const bool ok = qel::parseCommandLine(c.id, int(argv.size()), argv.data(), 2,
                                                  qel::ParseRules{}, line);
            const std::string err = ::testing::internal::GetCapturedStderr();
            const std::string what = std::string(c.names[0]) + " " + r.names[0];
            EXPECT_FALSE(ok) << what;
            EXPECT_NE(err.find(r.names[0]), std::string::npos) << what << "\n" << err;
        }
    }
}

// Out of range, and the words around a parse.
TEST(OptionTable, ValuesOutOfRangeAndWords) {
    struct Row {
        Command cmd;
        std::vector<std::string> args;
        bool ok;
        std::string err;
    } rows[] = {
        {Command::Bench,
         {"--runs", "-1"},
         false,
         "qel: --runs needs a whole number from 0 to 2147483647 (got '-1')\n"},
        {Command::Run,
         {"--top-p", "0"},
         false,
         "qel: --top-p needs a number above 0 and at most 1, such as 0.9 (got '0')\n"},
        {Command::Chat, {"--top-k"}, false, "qel: missing value for --top-k\n"},
        {Command::Chat, {"--tokens", "4"}, false, "qel: chat does not take --tokens\n"},
        {Command::Convert, {"a", "--json", "b"}, false, "qel: convert does not take --json\n"},
        {Command::Info, {"--bogus"}, false, "qel: unknown option '--bogus'\n"},
        {Command::Qelc, {"--temp", "1"}, false, "qel_qelc: unknown option --temp\n"},
        {Command::FlutterPack, {"--json"}, false, "qel_flutter_pack: unknown option '--json'\n"},
        {Command::Tune, {"a", "-cpu", "b", "c"}, true, ""},
        {Command::Tune, {"--trainer", "x", "-g", "0", "4"}, false, "qel: tune does not take -g\n"},
        {Command::Info, {"a", "b"}, true, ""},
    };
    for (Row& r : rows) {
        std::vector<std::string> args = {"prog", "cmd"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        qel::ParsedLine line;
        ::testing::internal::CaptureStderr();
        const bool ok =
            qel::parseCommandLine(r.cmd, int(argv.size()), argv.data(), 2, qel::ParseRules{}, line);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), r.err) << r.args[0];
        EXPECT_EQ(ok, r.ok) << r.args[0];
    }
}

// How each command is typed around the option under test; `tool` names the program.
struct Invocation {
    Command cmd;
    const char* tool;  // "qel", "qelc" or "flutter"
    std::vector<std::string> before, after;
};

const std::vector<Invocation>& invocations() {
    static const std::vector<Invocation> rows = {
        {Command::Run, "qel", {"run", "m.qel", "-p", "x"}, {}},
        {Command::Chat, "qel", {"chat", "m.qel"}, {}},
        {Command::Bench, "qel", {"bench", "m.qel"}, {}},
        {Command::Convert, "qel", {"convert"}, {"a", "b"}},
        {Command::Info, "qel", {"info"}, {"a"}},
        {Command::Type, "qel", {"type"}, {"a"}},
        {Command::Store, "qel", {"store"}, {}},
        {Command::Pack, "qel", {"pack", "m.qelb"}, {}},
        {Command::AppInfo, "qel", {"appinfo", "a.qel"}, {}},
        {Command::PackApk, "qel", {"pack-apk", "a.qel"}, {}},
        {Command::Install, "qel", {"install"}, {}},
        {Command::Update, "qel", {"update"}, {}},
        {Command::Remove, "qel", {"remove", "x"}, {}},
        {Command::Upgrade, "qel", {"upgrade"}, {}},
        {Command::Qelc, "qelc", {}, {"a.qels"}},
        {Command::FlutterPack, "flutter", {"pack", "app"}, {}},
        {Command::FlutterExtract, "flutter", {"extract"}, {"a.qel", "out"}},
    };
    return rows;
}

class OptionTableCli : public ::testing::Test {
  protected:
    qel::testing::TempDir dir;

    ProcessResult run(const char* tool, std::vector<std::string> args) {
        const std::string t = tool;
        args.insert(args.begin(), t == "qel"    ? QEL_EXE
                                  : t == "qelc" ? QEL_QELC_EXE
                                                : QEL_FLUTTER_PACK_EXE);
        // No plug-ins, a home of its own and no software source that answers.
        return runProcess(args,
                          {{"QEL_PLUGIN_PATH", dir.path() + "/none"},
                           {"HOME", dir.path()},
                           {"QEL_SOURCES", dir.path() + "/sources.list"}},
                          "", dir.path());
    }
};

// A command refuses, through its real command line, an option of another command and an
// unknown one: one line that names the option, exit code 2, before it reads a file or a source.
// (tune takes any other word as a positional one.)
TEST_F(OptionTableCli, CommandsRefuseWhatTheyDoNotTake) {
    for (const Invocation& inv : invocations()) {
        std::vector<const OptionRow*> foreign;
        for (const OptionRow& r : qel::optionRows())
            if (!(r.commands & qel::bit(inv.cmd)) && !takenUnder(inv.cmd, r.names[0]))
                foreign.push_back(&r);
        ASSERT_FALSE(foreign.empty());
        OptionRow bogus = *foreign.front();
        bogus.names[0] = "--bogus";
        bogus.kind = Kind::Flag;
        for (const OptionRow* r : {foreign.front(), foreign.back(), (const OptionRow*)&bogus}) {
            const std::string name = r->names[0];
            std::vector<std::string> args = inv.before;
            args.push_back(name);
            for (const std::string& v : goodValues(*r)) args.push_back(v);
            args.insert(args.end(), inv.after.begin(), inv.after.end());
            const ProcessResult p = run(inv.tool, args);
            const std::string what = std::string(qel::commandRow(inv.cmd).names[0]) + " " + name;
            EXPECT_EQ(p.code, 2) << what << "\n" << p.err;
            EXPECT_NE(p.err.find(name), std::string::npos) << what << "\n" << p.err;
            EXPECT_EQ(std::count(p.err.begin(), p.err.end(), '\n'), 1) << what << "\n" << p.err;
            EXPECT_EQ(p.out, "") << what;
        }
    }
}

// The help of every command: the same text from `qel help CMD`, `qel CMD --help` and
// `qel CMD -h`, on standard output with exit 0; it begins with the usage and names every
// option the command takes. The table's help comes in Chinese too.
TEST_F(OptionTableCli, HelpOfEveryCommand) {
    for (const CommandRow& c : qel::commandRows()) {
        const char* tool = c.program == qel::Program::Qel    ? "qel"
                           : c.program == qel::Program::Qelc ? "qelc"
                                                             : "flutter";
        std::vector<std::vector<std::string>> forms;
        if (c.id == Command::Help) {
            forms = {{"help", "help"}};
        } else if (c.program == qel::Program::Qelc) {
            forms = {{"--help"}, {"-h"}, {"a.qels", "--help"}};
        } else {
            forms = {{c.names[0], "--help"}, {c.names[0], "-h"}};
            if (c.program == qel::Program::Qel) forms.push_back({"help", c.names[0]});
        }
        const std::string first = forms[0][0] + " " + (forms[0].size() > 1 ? forms[0][1] : "");
        const ProcessResult want = run(tool, forms[0]);
        EXPECT_EQ(want.code, 0) << first << "\n" << want.err;
        EXPECT_EQ(want.err, "") << first;
        EXPECT_EQ(want.out, qel::commandHelp(c.id, false)) << first;
        const std::string usage = c.usageEn;
        const std::string usageLine = usage.substr(0, usage.find('\n'));
        EXPECT_NE(want.out.find(usageLine), std::string::npos) << first << "\n" << want.out;
        for (const OptionRow& r : qel::optionRows()) {
            // A help that is the usage alone need not name -h.
            if ((r.commands & qel::bit(c.id)) &&
                !(r.id == Opt::Help && c.help != qel::HelpForm::Table)) {
                EXPECT_NE(want.out.find(r.names[0]), std::string::npos)
                    << first << " lacks " << r.names[0] << "\n"
                    << want.out;
            }
        }
        for (size_t i = 1; i < forms.size(); ++i) {
            const ProcessResult p = run(tool, forms[i]);
            EXPECT_EQ(p.code, 0) << forms[i][0];
            EXPECT_EQ(p.out, want.out) << forms[i][0] << " " << forms[i].back();
        }
        std::vector<std::string> zh = forms.back();
        zh.push_back("-c");
        EXPECT_EQ(run(tool, zh).out, qel::commandHelp(c.id, true)) << first << " -c";
    }
}

}  // namespace
