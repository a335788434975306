// The command-line options of qel, qel_qelc and qel_flutter_pack: one table row per option
// (its spellings, the commands that take it, its value, its default and its help line in
// English and Chinese) and one row per command (its names and usage). The parsers, the checks
// of what a command or a runtime does not take, and every help text are made from these rows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qor/base/text.h"

namespace qel {

using qor::helpWantsZh;

enum class Command : uint8_t {
    Run,
    Chat,
    Bench,
    Tune,
    Convert,
    Info,
    Type,
    Store,
    Pack,
    AppInfo,
    PackApk,
    Update,
    Install,
    Remove,
    Upgrade,
    Source,
    AddSource,
    Ls,
    Plugins,
    Runtime,
    Backend,
    Execution,
    Importer,
    Tokenizer,
    Sampler,
    Trainer,
    Help,
    Qelc,
    FlutterPack,
    FlutterExtract,
    Count
};

enum class Program : uint8_t { Qel, Qelc, FlutterPack };

// Where a command's help comes from.
enum class HelpForm : uint8_t {
    Table,  // the usage, then a line per option of the table
    Usage,  // the usage alone, which names the options
};

struct CommandRow {
    Command id;
    Program program;
    const char* names[4];  // the first is the command's own name; null-terminated
    const char* usageEn;   // whole lines
    const char* usageZh;
    HelpForm help = HelpForm::Table;
};

enum class Opt : uint8_t {
    Help,
    LangZh,
    LangEn,
    Gpu,
    Cpu,
    Temp,
    TopK,
    TopP,
    Seed,
    MaxNew,
    ViaPlugin,
    Prompt,
    PromptFile,
    ChatForm,
    GpuLayers,
    CpuLayers,
    Context,
    Kv,
    System,
    Warmup,
    Tokens,
    Runs,
    Prefill,
    Perf,
    TrainerId,
    TuneCpu,
    TuneGpu,
    StoreQel,
    StoreQelb,
    PackOut,
    Assets,
    AppName,
    AppVersion,
    AppDesc,
    Json,
    ApkOut,
    ApkName,
    ApkPackage,
    Repo,
    Dir,
    Force,
    Yes,
    List,
    All,
    QelcOut,
    Verbose,
    Disasm,
    RunFunction,
    FpOut,
    Entry,
    Platform,
};

// What a value is and which values are in range.
enum class Kind : uint8_t {
    Flag,    // no value
    Count,   // a whole number from `lo` to the largest 32-bit value
    Number,  // a finite decimal number in [lo, hi] (`loOpen`: above lo)
    Seed,    // an unsigned 64-bit number; a leading minus wraps
    Text,    // any text, a file name included
    KvType,  // f16, q8_0 or q4_0
    Device,  // two values: a device index and a layer count or "all"
};

// Why a runtime may be unable to honour an option; judged from its tables once it is chosen.
enum class Needs : uint8_t {
    Nothing,
    Sampling,      // the runtime's sampling settings
    GpuPlacement,  // layers on a GPU
    BenchSetting,  // a benchmark setting no runtime has
    BenchPrompt,   // a benchmark that times a prompt first
};

struct OptionRow {
    Opt id;
    const char* names[4];  // spellings, null-terminated; the first is the one messages name
    uint32_t commands;     // bit per Command
    Kind kind;
    const char* metaEn;  // the value as the help shows it ("N", "ID LAYERS"); null for flags
    const char* metaZh;
    double lo, hi;
    bool loOpen;
    const char* defaultText;  // the default as the help states it, or null
    const char* defaultZh;    // the same in Chinese
    double defaultNumber;     // used when defaultText is null and hasDefaultNumber
    bool hasDefaultNumber;
    Needs needs;
    const char* helpEn;
    const char* helpZh;
};

constexpr uint32_t bit(Command c) {
    return 1u << unsigned(c);
}

const std::vector<OptionRow>& optionRows();
const std::vector<CommandRow>& commandRows();
const OptionRow& optionRow(Opt id);
const CommandRow& commandRow(Command id);
// The command of `program` named `name` (any of its names), or null.
const CommandRow* findCommand(Program program, const char* name);
// The row of `program` spelled `spelling` that `cmd` takes, else the first such row of any
// other command of the program (`taken` false), else null.
const OptionRow* findOption(Command cmd, const std::string& spelling, bool& taken,
                            uint32_t alsoTakes = 0);
bool takes(Command cmd, Opt id);
// The number of values an option consumes.
int valueCount(const OptionRow& row);

// One option as the command line gave it.
struct Given {
    Opt id;
    std::string spelling;  // as typed, without any "=value"
    std::vector<std::string> values;
};

struct ParsedLine {
    std::vector<Given> given;  // in command-line order
    std::vector<std::string> positional;
    std::vector<std::string> rest;  // the arguments after the first positional, when kept apart
    bool help = false;              // -h or --help was given
};

struct ParseRules {
    // The positional words the command takes (-1: any number). One more is refused as an
    // unknown option.
    int maxPositional = -1;
    // After the first positional word, a word that is no option of the command belongs to
    // what the command runs (`rest`).
    bool restAfterPositional = false;
    // A word that is no option of the command, and an option without its value, is a
    // positional word.
    bool lenient = false;
    // The command's own line for a word it does not take ("qel pack: unknown option '%s'\n"),
    // options of other commands included; null: the program's, and "does not take" for an
    // option of another command.
    const char* unknownFormat = nullptr;
    // An option without its value: the missing-value line, the unknown line, or nothing.
    enum class Missing : uint8_t { Message, Unknown, Silent } missing = Missing::Message;
    // The missing-value line with the option for %s; null: the program's.
    const char* missingFormat = nullptr;
    // Before the first positional word, an option without its value is that word.
    bool missingIsFirstPositional = false;
    // "--name=value" stands for "--name value" for an option with one value.
    bool inlineValues = true;
    // Rows of these commands are taken too; the caller checks what fits (bit per Command).
    uint32_t alsoTakes = 0;
    // Called for each option taken, in command-line order; false ends the parse (it has said
    // why).
    std::function<bool(const Given&)> onGiven;
};

// Parses argv[start..argc-1] for `cmd`: every value is checked against its row's kind and
// range. Prints the first error with the program's prefix and returns false; -h/--help ends
// the parse at once with `help` set.
bool parseCommandLine(Command cmd, int argc, char** argv, int start, const ParseRules& rules,
                      ParsedLine& out);

// Value checks of the kinds, shared with the parser of the model options.
bool wholeNumber(const char* s, long long& out);
bool finiteNumber(const char* s, float& out);
bool parseSeed(const char* s, uint64_t& out);
// Checks `value` against the row; prints the reason (naming `spelling`) and returns false.
bool valueInRange(const OptionRow& row, const std::string& spelling, const char* value);

bool isHelpWord(const char* arg);
// The command's help in the language that the words after the first help word (from argv[first]
// on) ask for.
std::string helpAsked(Command cmd, int argc, char** argv, int first);
// The usage of a program as a whole (qel_qelc, qel_flutter_pack): every command's usage.
std::string programUsage(Program program, bool zh);
// The help of one command: its usage, then every option it takes, one line each.
std::string commandHelp(Command cmd, bool zh);
// One option's help line.
std::string optionLine(const OptionRow& row, bool zh);

}  // namespace qel
