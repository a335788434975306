// The option and command tables, the parser over them and the help made from them.
#include "options.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qor/base/sampling_defaults.h"
#include "qor/base/text.h"

namespace qel {

namespace {

constexpr uint32_t kModel = bit(Command::Run) | bit(Command::Chat) | bit(Command::Bench);
constexpr uint32_t kSampling = bit(Command::Run) | bit(Command::Chat);
constexpr uint32_t kPackages =
    bit(Command::Install) | bit(Command::Update) | bit(Command::Remove) | bit(Command::Upgrade);
constexpr uint32_t kInstalls = bit(Command::Install) | bit(Command::Update);
constexpr uint32_t kEvery = (1u << unsigned(Command::Count)) - 1;
constexpr double kMax32 = double(INT32_MAX);

// A row without a value, range or default.
OptionRow flag(Opt id, std::initializer_list<const char*> names, uint32_t commands, const char* en,
               const char* zh, Needs needs = Needs::Nothing) {
    OptionRow r{};
    r.id = id;
    size_t i = 0;
    for (const char* n : names) r.names[i++] = n;
    r.commands = commands;
    r.kind = Kind::Flag;
    r.needs = needs;
    r.helpEn = en;
    r.helpZh = zh;
    return r;
}

OptionRow valued(Opt id, std::initializer_list<const char*> names, uint32_t commands, Kind kind,
                 const char* metaEn, const char* metaZh, const char* en, const char* zh) {
    OptionRow r = flag(id, names, commands, en, zh);
    r.kind = kind;
    r.metaEn = metaEn;
    r.metaZh = metaZh;
    return r;
}

OptionRow& range(OptionRow&& r, double lo, double hi, bool loOpen = false) {
    r.lo = lo;
    r.hi = hi;
    r.loOpen = loOpen;
    return r;
}

OptionRow number(OptionRow r, double def) {
    r.defaultNumber = def;
    r.hasDefaultNumber = true;
    return r;
}

OptionRow text(OptionRow r, const char* def, const char* zh = nullptr) {
    r.defaultText = def;
    r.defaultZh = zh ? zh : def;
    return r;
}

OptionRow needing(OptionRow r, Needs needs) {
    r.needs = needs;
    return r;
}

std::vector<OptionRow> makeRows() {
    using C = Command;
    std::vector<OptionRow> t;
    t.push_back(flag(Opt::Help, {"-h", "--help"}, kEvery, "print this help", "显示本帮助"));
    t.push_back(flag(Opt::LangZh, {"-c", "--cn"}, bit(C::Help), "print the help in Chinese",
                     "显示中文帮助"));
    t.push_back(flag(Opt::LangEn, {"-e", "--en"}, bit(C::Help),
                     "print the help in English (the default)", "显示英文帮助(默认)"));

    // The model commands.
    t.push_back(flag(Opt::Gpu, {"--gpu"}, kModel,
                     "run on a GPU runtime (a software GPU only when asked so)",
                     "在 GPU 运行时上运行(软件 GPU 仅在如此要求时使用)"));
    t.push_back(text(
        flag(Opt::Cpu, {"--cpu"}, kModel, "run on a processor runtime", "在处理器运行时上运行"),
        "the best runtime for the model", "模型的最佳运行时"));
    t.push_back(needing(number(range(valued(Opt::Temp, {"--temp"}, kSampling, Kind::Number, "T",
                                            "T", "sampling temperature", "采样温度"),
                                     0, HUGE_VAL),
                               qor::kDefaultTemperature),
                        Needs::Sampling));
    t.push_back(needing(number(range(valued(Opt::TopK, {"--top-k"}, kSampling, Kind::Count, "K",
                                            "K", "top-k", "top-k"),
                                     1, kMax32),
                               qor::kDefaultTopK),
                        Needs::Sampling));
    t.push_back(needing(number(range(valued(Opt::TopP, {"--top-p"}, kSampling, Kind::Number, "P",
                                            "P", "nucleus p", "nucleus p"),
                                     0, 1, true),
                               qor::kDefaultTopP),
                        Needs::Sampling));
    t.push_back(needing(number(valued(Opt::Seed, {"--seed"}, kSampling, Kind::Seed, "S", "S",
                                      "sampler seed", "采样随机种子"),
                               double(qor::kDefaultSeed)),
                        Needs::Sampling));
    t.push_back(number(range(valued(Opt::MaxNew, {"--max-new", "-n"}, kModel, Kind::Count, "N", "N",
                                    "max generated tokens", "最大生成 token 数"),
                             1, kMax32),
                       qor::kDefaultMaxTokens));
    t.push_back(flag(Opt::ViaPlugin, {"--via-plugin"}, kModel,
                     "accepted for compatibility: generation always runs in a runtime plug-in",
                     "为兼容而保留: 生成总是经运行时插件进行"));
    t.push_back(valued(Opt::Prompt, {"-p", "--prompt"}, bit(C::Run), Kind::Text, "TEXT", "文本",
                       "prompt text (raw completion unless --chat)",
                       "提示词(未加 --chat 时为原始补全)"));
    t.push_back(valued(Opt::PromptFile, {"-f"}, bit(C::Run), Kind::Text, "FILE", "文件",
                       "read the prompt from FILE (up to 1 MiB)", "从文件读取提示词(至多 1 MiB)"));
    t.push_back(flag(Opt::ChatForm, {"--chat"}, bit(C::Run), "format the prompt as one user turn",
                     "把提示词格式化为单轮用户消息"));
    t.push_back(needing(valued(Opt::GpuLayers, {"-g", "-gpu"}, kModel, Kind::Device, "ID LAYERS",
                               "编号 层数", "put LAYERS layers (or 'all') on GPU ID",
                               "把 层数 层(或 all=剩余全部)分配给 GPU 编号"),
                        Needs::GpuPlacement));
    t.push_back(needing(valued(Opt::CpuLayers, {"-cpu"}, kModel, Kind::Device, "ID LAYERS",
                               "编号 层数", "put LAYERS layers (or 'all') on CPU ID",
                               "把 层数 层(或 all=剩余全部)分配给 CPU 编号"),
                        Needs::GpuPlacement));
    t.push_back(
        range(valued(Opt::Context, {"-c", "-context", "--context"}, kModel, Kind::Count, "N", "N",
                     "context length cap (default: the runtime's; llama-cpu 8192)",
                     "上下文长度上限(默认: 运行时自定; llama-cpu 为 8192)"),
              1, kMax32));
    t.push_back(valued(Opt::Kv, {"-kv", "-v", "--kv"}, kModel, Kind::KvType, "TYPE", "类型",
                       "kv cache type asked of the runtime: f16|q8_0|q4_0 (llama-cpu keeps f32)",
                       "向运行时请求的 kv 缓存类型 f16|q8_0|q4_0 (llama-cpu 保持 f32)"));
    t.push_back(valued(Opt::System, {"-s", "-system", "--system"}, kSampling, Kind::Text,
                       "TEXT|FILE", "文本|文件", "system prompt (text or text file)",
                       "系统提示(文本或文本文件)"));
    t.push_back(number(range(valued(Opt::Warmup, {"--warmup"}, bit(C::Bench), Kind::Count, "W", "W",
                                    "warmup tokens before measuring", "计时前预热 token 数"),
                             0, kMax32),
                       qor::kDefaultBenchWarmup));
    t.push_back(number(range(valued(Opt::Tokens, {"--tokens"}, bit(C::Bench), Kind::Count, "N", "N",
                                    "tokens per run", "每次运行的 token 数"),
                             1, kMax32),
                       qor::kDefaultBenchTokens));
    t.push_back(number(range(valued(Opt::Runs, {"--runs"}, bit(C::Bench), Kind::Count, "R", "R",
                                    "number of runs", "运行次数"),
                             0, kMax32),
                       1));
    t.push_back(needing(range(valued(Opt::Prefill, {"--prefill"}, bit(C::Bench), Kind::Count, "N",
                                     "N", "time a prompt of N tokens before the decode steps",
                                     "先计时一段 N 个 token 的提示, 再计时解码"),
                              0, kMax32),
                        Needs::BenchPrompt));
    t.push_back(flag(Opt::Perf, {"--perf"}, bit(C::Bench),
                     "per-shape GPU histogram after the bench (no runtime takes it yet)",
                     "基准结束后导出逐形状 GPU 直方图(暂无运行时支持)", Needs::BenchSetting));

    // Tuning.
    t.push_back(valued(Opt::TrainerId, {"--trainer"}, bit(C::Tune), Kind::Text, "ID", "ID",
                       "the trainer plug-in to use (default: the best probe)",
                       "使用的训练插件(默认: 探测最佳者)"));
    t.push_back(text(flag(Opt::TuneCpu, {"-cpu", "--cpu"}, bit(C::Tune), "force CPU tuning",
                          "强制使用 CPU 微调"),
                     "discrete GPU", "独立显卡"));
    t.push_back(flag(Opt::TuneGpu, {"-gpu", "--gpu"}, bit(C::Tune), "tune on the GPU (the default)",
                     "在 GPU 上微调(默认)"));

    // App containers and the store.
    t.push_back(valued(Opt::StoreQel, {"--qel"}, bit(C::Store), Kind::Text, "FILE", "文件",
                       "store app container (extract + run)", "商店应用容器(解包并运行)"));
    t.push_back(valued(Opt::StoreQelb, {"--qelb"}, bit(C::Store), Kind::Text, "FILE", "文件",
                       "bytecode store to run here", "在此运行的字节码商店"));
    t.push_back(text(valued(Opt::PackOut, {"-o", "--out"}, bit(C::Pack), Kind::Text, "FILE", "文件",
                            "the app container to write", "写出的应用容器"),
                     "the input's name + .qel", "输入名 + .qel"));
    t.push_back(valued(Opt::Assets, {"--assets"}, bit(C::Pack), Kind::Text, "DIR", "目录",
                       "add the files of DIR", "加入目录中的文件"));
    t.push_back(text(valued(Opt::AppName, {"--name"}, bit(C::Pack) | bit(C::FlutterPack),
                            Kind::Text, "N", "名称", "app name", "应用名称"),
                     "the input's name", "输入名"));
    t.push_back(text(valued(Opt::AppVersion, {"--version"}, bit(C::Pack) | bit(C::FlutterPack),
                            Kind::Text, "V", "版本", "app version", "应用版本"),
                     "0.1.0"));
    t.push_back(valued(Opt::AppDesc, {"--desc"}, bit(C::Pack) | bit(C::FlutterPack), Kind::Text,
                       "TEXT", "文本", "one-line description", "一行描述"));
    t.push_back(flag(Opt::Json, {"--json"}, bit(C::AppInfo), "print the manifest as stored (JSON)",
                     "按存储原样打印清单(JSON)"));
    t.push_back(text(valued(Opt::ApkOut, {"-o", "--out"}, bit(C::PackApk), Kind::Text, "FILE",
                            "文件", "the APK to write", "写出的 APK"),
                     "the input's name + .apk", "输入名 + .apk"));
    t.push_back(valued(Opt::ApkName, {"--name"}, bit(C::PackApk), Kind::Text, "N", "名称",
                       "app name shown by Android", "安卓显示的应用名称"));
    t.push_back(valued(Opt::ApkPackage, {"--package"}, bit(C::PackApk), Kind::Text, "ID", "ID",
                       "Android package id (such as com.example.app)",
                       "安卓包名(如 com.example.app)"));

    // Packages.
    t.push_back(valued(Opt::Repo, {"--repo"}, kInstalls, Kind::Text, "URL", "URL",
                       "single server source override (default: all sources)",
                       "只用这一个服务器源(默认: 全部软件源)"));
    t.push_back(text(valued(Opt::Dir, {"--dir"}, kPackages, Kind::Text, "DIR", "目录",
                            "install dir", "安装目录"),
                     "$HOME/.qel/plugin"));
    t.push_back(flag(Opt::Force, {"--force"}, kInstalls, "re-download even when sha256 matches",
                     "即使 sha256 相同也重新下载"));
    t.push_back(
        flag(Opt::Yes, {"-y", "--yes"}, kPackages, "skip the confirmation prompt", "跳过确认提示"));
    t.push_back(flag(Opt::List, {"--list"}, kInstalls, "only print the aggregated manifest",
                     "只打印汇总的清单"));
    t.push_back(flag(Opt::All, {"-a", "--all"}, bit(C::Ls) | bit(C::Plugins),
                     "also list the files of every package (plus version/source)",
                     "同时列出每个软件包的文件(及版本/来源)"));

    // qel_qelc.
    t.push_back(valued(Opt::QelcOut, {"-o"}, bit(C::Qelc), Kind::Text, "FILE", "文件",
                       "write the module to FILE (then it runs only with --run)",
                       "把模块写入文件(此后只在 --run 时运行)"));
    t.push_back(flag(Opt::Verbose, {"-v", "--verbose"}, bit(C::Qelc), "print the disassembly",
                     "打印反汇编"));
    t.push_back(flag(Opt::Disasm, {"--disasm"}, bit(C::Qelc),
                     "print the disassembly and do not run", "打印反汇编且不运行"));
    t.push_back(valued(Opt::RunFunction, {"--run"}, bit(C::Qelc), Kind::Text, "NAME", "名称",
                       "run the module, NAME as its first argument",
                       "运行模块, 名称作为其第一个参数"));

    // qel_flutter_pack.
    t.push_back(valued(Opt::FpOut, {"-o", "--out"}, bit(C::FlutterPack), Kind::Text, "FILE", "文件",
                       "the app container to write (required)", "写出的应用容器(必需)"));
    t.push_back(valued(Opt::Entry, {"--entry"}, bit(C::FlutterPack), Kind::Text, "PATH", "路径",
                       "entry file, relative to the app directory", "入口文件(相对应用目录)"));
    t.push_back(valued(Opt::Platform, {"--platform"}, bit(C::FlutterPack), Kind::Text, "P", "P",
                       "qelb|linux|windows|android (default: from the directory)",
                       "qelb|linux|windows|android (默认: 由目录判断)"));
    return t;
}

const char* const kRunUsage =
    "usage: qel run <model.qel> -p PROMPT [options]\n"
    "       qel run <app.qel> [args...]   (QELB app container)\n"
    "       qel run <module.qelb> [args...]\n";

std::vector<CommandRow> makeCommands() {
    using C = Command;
    const Program Q = Program::Qel;
    return {
        {C::Run,
         Q,
         {"run"},
         kRunUsage,
         "用法: qel run <模型.qel> -p 提示词 [选项]\n"
         "      qel run <应用.qel> [参数...]   (QELB 应用容器)\n"
         "      qel run <模块.qelb> [参数...]\n"},
        {C::Chat,
         Q,
         {"chat"},
         "usage: qel chat <model.qel> [options]\n",
         "用法: qel chat <模型.qel> [选项]\n"},
        {C::Bench,
         Q,
         {"bench"},
         "usage: qel bench <model.qel> [options]\n",
         "用法: qel bench <模型.qel> [选项]\n"},
        {C::Tune,
         Q,
         {"tune"},
         "usage: qel tune [--trainer <id>] [-cpu] <model.qel> <data.txt> <out.qel>\n",
         "用法: qel tune [--trainer <id>] [-cpu] <模型.qel> <数据.txt> <输出.qel>\n"},
        {C::Convert,
         Q,
         {"convert"},
         "usage: qel convert <model.gguf|model.safetensors|pytorch_model.bin|model_dir> "
         "<model.qel>\n",
         "用法: qel convert <model.gguf|model.safetensors|pytorch_model.bin|模型目录> "
         "<模型.qel>\n"},
        {C::Info, Q, {"info"}, "usage: qel info <model.qel>\n", "用法: qel info <模型.qel>\n"},
        {C::Type, Q, {"type"}, "usage: qel type <file.qel>\n", "用法: qel type <文件.qel>\n"},
        {C::Store,
         Q,
         {"store"},
         "usage: qel store [--qel <store.qel>]\n"
         "  launch the QEL software store (qel-store, Flutter).\n"
         "  resolution order:\n"
         "    --qelb <file>           bytecode store to run here (module or app container)\n"
         "    --qel <file>            app container (extract + run)\n"
         "    ~/.qel/apps/qel-store.qel  store compiled by qel build\n"
         "    $QEL_STORE_APP          path to the store executable\n"
         "    ~/.qel/apps/qel-store   previously extracted store\n"
         "    repo build bundle       apps/qel_store build output\n",
         "用法: qel store [--qel <商店.qel>]\n"
         "  启动 QEL 软件商店(qel-store, Flutter)。\n"
         "  查找顺序:\n"
         "    --qelb <文件>           在此运行的字节码商店(模块或应用容器)\n"
         "    --qel <文件>            应用容器(解包并运行)\n"
         "    ~/.qel/apps/qel-store.qel  由 qel build 编译的商店\n"
         "    $QEL_STORE_APP          商店可执行文件的路径\n"
         "    ~/.qel/apps/qel-store   之前解包的商店\n"
         "    仓库构建产物            apps/qel_store 的构建输出\n",
         HelpForm::Usage},
        {C::Pack,
         Q,
         {"pack"},
         "usage: qel pack <module.qelb|appdir> [-o out.qel] [--assets DIR] [--name N] "
         "[--version V] [--desc TEXT]\n",
         "用法: qel pack <模块.qelb|应用目录> [-o 输出.qel] [--assets 目录] [--name 名称] "
         "[--version 版本] [--desc 文本]\n"},
        {C::AppInfo,
         Q,
         {"appinfo"},
         "usage: qel appinfo <app.qel> [--json]\n",
         "用法: qel appinfo <应用.qel> [--json]\n"},
        {C::PackApk,
         Q,
         {"pack-apk"},
         "usage: qel pack-apk <app.qel> [-o out.apk] [--name N] [--package com.example.app]\n"
         "  wrap an QELB .qel into an Android APK (arm64-v8a + x86_64)\n",
         "用法: qel pack-apk <应用.qel> [-o 输出.apk] [--name 名称] [--package com.example.app]\n"
         "  把 QELB 容器套壳成安卓 APK (arm64-v8a + x86_64)\n"},
        {C::Update,
         Q,
         {"update"},
         "usage: qel update [--repo URL] [--dir DIR] [--list]\n"
         "  refresh the package lists from the software sources\n",
         "用法: qel update [--repo URL] [--dir 目录] [--list]\n"
         "  从软件源刷新软件包列表\n"},
        {C::Install,
         Q,
         {"install"},
         "usage: qel install [name ...] [--repo URL] [--dir DIR] [--force] [--list]\n"
         "  names: package names or file substrings; empty = all\n"
         "         or a single *.qel repo/plugin container\n"
         "  default: install plugins from all enabled software sources\n"
         "          (qel source list to view / add / remove)\n"
         "  progress bar: opt in via QEL_PROGRESS=1 on a TTY\n",
         "用法: qel install [包名 ...] [--repo URL] [--dir 目录] [--force] [--list]\n"
         "  包名: 软件包名或文件名子串; 为空 = 全部\n"
         "        或单个 *.qel 仓库/插件容器\n"
         "  默认: 从所有启用的软件源安装插件\n"
         "        (qel source list 查看 / 添加 / 删除)\n"
         "  进度条: 在终端上设 QEL_PROGRESS=1 开启\n"},
        {C::Remove,
         Q,
         {"remove", "uninstall"},
         "usage: qel remove <name ...> [--dir DIR] [-y]\n"
         "  names: installed package names (substring match; an exact match wins)\n"
         "  files shared with other installed packages are kept\n",
         "用法: qel remove <包名 ...> [--dir 目录] [-y]\n"
         "  包名: 已安装的软件包名(子串匹配; 完全匹配优先)\n"
         "  与其他已安装软件包共用的文件会保留\n"},
        {C::Upgrade,
         Q,
         {"upgrade"},
         "usage: qel upgrade [name ...] [--dir DIR] [-y]\n"
         "  no names: upgrade every installed package that has a newer version\n"
         "  names:    upgrade only the matching installed packages\n",
         "用法: qel upgrade [包名 ...] [--dir 目录] [-y]\n"
         "  无包名: 升级每个有新版本的已安装软件包\n"
         "  有包名: 只升级匹配的已安装软件包\n"},
        {C::Source,
         Q,
         {"source"},
         "usage: qel source list | reset\n"
         "       qel source add <url> [key=value ...]\n"
         "       qel source remove <substring>\n",
         "用法: qel source list | reset\n"
         "      qel source add <url> [key=value ...]\n"
         "      qel source remove <子串>\n"},
        {C::AddSource,
         Q,
         {"add-source", "addrepo"},
         "usage: qel add-source <url> [key=value ...]   (alias of qel source add)\n",
         "用法: qel add-source <url> [key=value ...]   (qel source add 的别名)\n"},
        {C::Ls,
         Q,
         {"ls"},
         "usage: qel ls <topic>\n"
         "  plugins [-a]     installed packages (alias: qel plugin ls)\n"
         "  devices          cpu/gpu devices with indices (for -g / -cpu)\n"
         "  (loaded plugins: `qel plugins`)\n",
         "用法: qel ls <主题>\n"
         "  plugins [-a]     已安装软件包(别名: qel plugin ls)\n"
         "  devices          CPU/GPU 设备及编号(供 -g / -cpu 使用)\n"
         "  (已加载插件: `qel plugins`)\n",
         HelpForm::Usage},
        {C::Plugins,
         Q,
         {"plugins", "plugin"},
         "usage: qel plugins | qel plugin list | qel plugin ls [-a] | qel plugin info <name>\n",
         "用法: qel plugins | qel plugin list | qel plugin ls [-a] | qel plugin info <名称>\n"},
        {C::Runtime,
         Q,
         {"runtime"},
         "usage: qel runtime list | info <id> | probe <model>\n",
         "用法: qel runtime list | info <id> | probe <模型>\n"},
        {C::Backend,
         Q,
         {"backend"},
         "usage: qel backend list | info <id> | devices <id>\n",
         "用法: qel backend list | info <id> | devices <id>\n"},
        {C::Execution,
         Q,
         {"execution", "executions"},
         "usage: qel execution list | info <id>\n",
         "用法: qel execution list | info <id>\n"},
        {C::Importer,
         Q,
         {"importer", "importers"},
         "usage: qel importer list | info <id> | probe <path>\n",
         "用法: qel importer list | info <id> | probe <路径>\n"},
        {C::Tokenizer,
         Q,
         {"tokenizer", "tokenizers"},
         "usage: qel tokenizer list | info <id>\n",
         "用法: qel tokenizer list | info <id>\n"},
        {C::Sampler,
         Q,
         {"sampler", "samplers"},
         "usage: qel sampler list | info <id>\n",
         "用法: qel sampler list | info <id>\n"},
        {C::Trainer,
         Q,
         {"trainer", "trainers"},
         "usage: qel trainer list | info <id> | probe <model.qel>\n",
         "用法: qel trainer list | info <id> | probe <模型.qel>\n"},
        {C::Help,
         Q,
         {"help", "-help", "-h", "--help"},
         "usage: qel help [command] [-c | -e]\n",
         "用法: qel help [命令] [-c | -e]\n"},
        {C::Qelc,
         Program::Qelc,
         {"qel_qelc"},
         "usage: qel_qelc <in.qels|in.qela|in.qelb> [-o <out.qelb>] [--disasm] [-v] [--run f] "
         "[args]\n"
         "       qel_qelc --disasm <in.qelb>\n"
         "  app source (.qels), assembly text (starts with QELB) or a binary module; without\n"
         "  -o or --disasm the module runs, with the arguments after the input\n",
         "用法: qel_qelc <输入.qels|输入.qela|输入.qelb> [-o <输出.qelb>] [--disasm] [-v] "
         "[--run f] [参数]\n"
         "      qel_qelc --disasm <输入.qelb>\n"
         "  应用源码(.qels)、汇编文本(以 QELB 开头)或二进制模块; 未给 -o 或 --disasm\n"
         "  时直接运行模块, 输入之后的参数交给模块\n"},
        {C::FlutterPack,
         Program::FlutterPack,
         {"pack"},
         "  qel_flutter_pack pack <appDir> -o out.qel [--name N] [--version V]\n"
         "      [--desc D] [--entry rel/path] [--platform qelb|linux|windows|android]\n",
         "  qel_flutter_pack pack <应用目录> -o 输出.qel [--name 名称] [--version 版本]\n"
         "      [--desc 描述] [--entry 相对路径] [--platform qelb|linux|windows|android]\n"},
        {C::FlutterExtract,
         Program::FlutterPack,
         {"extract"},
         "  qel_flutter_pack extract <in.qel> <outDir>\n",
         "  qel_flutter_pack extract <输入.qel> <输出目录>\n"},
    };
}

bool named(const OptionRow& r, const std::string& spelling) {
    for (const char* n : r.names)
        if (n && spelling == n) return true;
    return false;
}

const char* prefixOf(Program p) {
    return p == Program::Qel ? "qel" : p == Program::Qelc ? "qel_qelc" : "qel_flutter_pack";
}

// The messages of each program, as its users have met them.
void unknownOption(Program p, const char* arg) {
    if (p == Program::Qelc)
        std::fprintf(stderr, "qel_qelc: unknown option %s\n", arg);
    else
        std::fprintf(stderr, "%s: unknown option '%s'\n", prefixOf(p), arg);
}

void missingValue(Program p, const char* opt) {
    if (p == Program::FlutterPack)
        std::fputs(programUsage(p, false).c_str(), stderr);
    else if (p == Program::Qelc)
        std::fprintf(stderr, "qel_qelc: %s needs a value\n", opt);
    else
        std::fprintf(stderr, "%s: missing value for %s\n", prefixOf(p), opt);
}

// Display columns of UTF-8 text: East Asian wide characters take two.
size_t columns(const std::string& s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        n += len >= 3 ? 2 : 1;
        i += len;
    }
    return n;
}

std::string padded(const std::string& s, size_t width) {
    const size_t w = columns(s);
    return w + 1 >= width ? s + "  " : s + std::string(width - w, ' ');
}

}  // namespace

const std::vector<OptionRow>& optionRows() {
    static const std::vector<OptionRow> rows = makeRows();
    return rows;
}

const std::vector<CommandRow>& commandRows() {
    static const std::vector<CommandRow> rows = makeCommands();
    return rows;
}

const OptionRow& optionRow(Opt id) {
    for (const OptionRow& r : optionRows())
        if (r.id == id) return r;
    std::abort();  // every Opt has a row; the tests check it
}

const CommandRow& commandRow(Command id) {
    for (const CommandRow& r : commandRows())
        if (r.id == id) return r;
    std::abort();  // every Command has a row; the tests check it
}

const CommandRow* findCommand(Program program, const char* name) {
    for (const CommandRow& r : commandRows()) {
        if (r.program != program) continue;
        for (const char* n : r.names)
            if (n && !std::strcmp(n, name)) return &r;
    }
    return nullptr;
}

bool takes(Command cmd, Opt id) {
    return (optionRow(id).commands & bit(cmd)) != 0;
}

const OptionRow* findOption(Command cmd, const std::string& spelling, bool& taken,
                            uint32_t alsoTakes) {
    const Program program = commandRow(cmd).program;
    const OptionRow* other = nullptr;
    for (const OptionRow& r : optionRows()) {
        if (!named(r, spelling)) continue;
        if (r.commands & (bit(cmd) | alsoTakes)) {
            taken = true;
            return &r;
        }
        if (other) continue;
        for (const CommandRow& c : commandRows())
            if (c.program == program && c.id != Command::Help && (r.commands & bit(c.id))) {
                other = &r;
                break;
            }
    }
    taken = false;
    return other;
}

int valueCount(const OptionRow& row) {
    return row.kind == Kind::Flag ? 0 : row.kind == Kind::Device ? 2 : 1;
}

bool wholeNumber(const char* s, long long& out) {
    if (!*s || !(std::isdigit(static_cast<unsigned char>(*s)) || *s == '-' || *s == '+'))
        return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s, &end, 10);
    if (end == s || *end || errno == ERANGE) return false;
    out = v;
    return true;
}

bool finiteNumber(const char* s, float& out) {
    if (!*s || std::isspace(static_cast<unsigned char>(*s))) return false;
    errno = 0;
    char* end = nullptr;
    const float v = std::strtof(s, &end);
    if (end == s || *end || errno == ERANGE || !std::isfinite(v)) return false;
    out = v;
    return true;
}

bool parseSeed(const char* s, uint64_t& out) {
    const char* digits = *s == '-' ? s + 1 : s;
    errno = 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(s, &end, 10);
    if (!std::isdigit(static_cast<unsigned char>(*digits)) || *end || errno == ERANGE) return false;
    out = n;
    return true;
}

bool valueInRange(const OptionRow& row, const std::string& spelling, const char* v) {
    const char* a = spelling.c_str();
    switch (row.kind) {
        case Kind::Count: {
            long long n = 0;
            if (wholeNumber(v, n) && n >= row.lo && n <= row.hi) return true;
            if (row.id == Opt::Context) {
                std::fputs("qel: -context needs a positive token count\n", stderr);
                return false;
            }
            std::fprintf(stderr, "qel: %s needs a whole number from %lld to %d (got '%s')\n", a,
                         (long long)row.lo, INT32_MAX, v);
            return false;
        }
        case Kind::Number: {
            float x = 0;
            if (finiteNumber(v, x) && (row.loOpen ? x > row.lo : x >= row.lo) && x <= row.hi)
                return true;
            if (row.hi == HUGE_VAL)
                std::fprintf(stderr,
                             "qel: %s needs a number of at least %g, such as 0.7 (got '%s')\n", a,
                             row.lo, v);
            else
                std::fprintf(stderr,
                             "qel: %s needs a number above %g and at most %g, such as 0.9 (got "
                             "'%s')\n",
                             a, row.lo, row.hi, v);
            return false;
        }
        case Kind::Seed: {
            uint64_t s = 0;
            if (parseSeed(v, s)) return true;
            std::fprintf(stderr, "qel: %s needs a whole number from 0 to %llu (got '%s')\n", a,
                         ULLONG_MAX, v);
            return false;
        }
        case Kind::KvType:
            if (!std::strcmp(v, "f16") || !std::strcmp(v, "q8_0") || !std::strcmp(v, "q4_0"))
                return true;
            std::fprintf(stderr, "qel: -kv value must be f16, q8_0 or q4_0 (got '%s')\n", v);
            return false;
        default:
            return true;
    }
}

bool parseCommandLine(Command cmd, int argc, char** argv, int start, const ParseRules& rules,
                      ParsedLine& out) {
    const Program program = commandRow(cmd).program;
    std::string notTaken;  // the first option of another command, as typed
    for (int i = start; i < argc; ++i) {
        const char* arg = argv[i];
        std::string name = arg;
        const char* inlineValue = nullptr;
        const size_t eq = name.find('=');
        if (rules.inlineValues && name.size() > 1 && name[0] == '-' && eq != std::string::npos) {
            inlineValue = arg + eq + 1;
            name.resize(eq);
        }
        bool taken = false;
        const OptionRow* row = name.size() > 1 && name[0] == '-'
                                   ? findOption(cmd, name, taken, rules.alsoTakes)
                                   : nullptr;
        if ((!row || !taken) && rules.restAfterPositional && !out.positional.empty()) {
            out.rest.push_back(arg);
            continue;
        }
        const int n = row ? valueCount(*row) : 0;
        if (rules.lenient && (!row || !taken || (!inlineValue && i + n >= argc))) {
            out.positional.push_back(arg);
            continue;
        }
        const bool missing = row && !inlineValue && i + n >= argc;
        const bool asWord = missing && rules.missingIsFirstPositional && out.positional.empty();
        if (asWord || (row && !taken && rules.unknownFormat)) row = nullptr;
        if (!row) {
            const bool option = !asWord && name.size() > 1 && name[0] == '-';
            if (option ||
                (rules.maxPositional >= 0 && int(out.positional.size()) >= rules.maxPositional)) {
                if (rules.unknownFormat)
                    std::fprintf(stderr, rules.unknownFormat, arg);
                else
                    unknownOption(program, arg);
                return false;
            }
            out.positional.push_back(arg);
            continue;
        }
        if (inlineValue && n != 1) {
            if (n == 0)
                std::fprintf(stderr, "%s: %s takes no value (got '%s')\n", prefixOf(program),
                             name.c_str(), arg);
            else
                std::fprintf(stderr, "%s: %s takes two values: %s ID LAYERS (got '%s')\n",
                             prefixOf(program), name.c_str(), name.c_str(), arg);
            return false;
        }
        Given g{row->id, name, {}};
        if (inlineValue) {
            g.values.push_back(inlineValue);
        } else {
            if (missing) {
                if (rules.missing == ParseRules::Missing::Message && rules.missingFormat)
                    std::fprintf(stderr, rules.missingFormat, name.c_str());
                else if (rules.missing == ParseRules::Missing::Message)
                    missingValue(program, name.c_str());
                else if (rules.missing == ParseRules::Missing::Unknown && rules.unknownFormat)
                    std::fprintf(stderr, rules.unknownFormat, arg);
                else if (rules.missing == ParseRules::Missing::Unknown)
                    unknownOption(program, arg);
                return false;
            }
            for (int k = 0; k < n; ++k) g.values.push_back(argv[++i]);
        }
        if (!taken) {
            if (notTaken.empty()) notTaken = name;
            continue;
        }
        if (row->id == Opt::Help) {
            out.help = true;
            return true;
        }
        if (n == 1 && !valueInRange(*row, name, g.values[0].c_str())) return false;
        if (rules.onGiven && !rules.onGiven(g)) return false;
        out.given.push_back(std::move(g));
    }
    if (!notTaken.empty()) {
        std::fprintf(stderr, "%s: %s does not take %s\n", prefixOf(program),
                     commandRow(cmd).names[0], notTaken.c_str());
        return false;
    }
    return true;
}

std::string optionLine(const OptionRow& r, bool zh) {
    std::string spec;
    for (const char* n : r.names) {
        if (!n) break;
        if (!spec.empty()) spec += ", ";
        spec += n;
    }
    const char* meta = zh ? r.metaZh : r.metaEn;
    if (meta) spec += std::string(" ") + meta;
    std::string line = "  " + padded(spec, 24) + (zh ? r.helpZh : r.helpEn);
    char buf[96];
    if (r.defaultText)
        std::snprintf(buf, sizeof buf, zh ? " (默认: %s)" : " (default: %s)",
                      zh ? r.defaultZh : r.defaultText);
    else if (r.hasDefaultNumber)
        std::snprintf(buf, sizeof buf, zh ? " (默认 %g)" : " (default %g)", r.defaultNumber);
    else
        buf[0] = 0;
    return line + buf + "\n";
}

bool isHelpWord(const char* arg) {
    return !std::strcmp(arg, "-h") || !std::strcmp(arg, "--help");
}

std::string helpAsked(Command cmd, int argc, char** argv, int first) {
    int after = first;
    while (after < argc && !isHelpWord(argv[after])) ++after;
    return commandHelp(cmd, helpWantsZh(argc, argv, after + 1));
}

std::string programUsage(Program program, bool zh) {
    std::string text = program == Program::FlutterPack ? (zh ? "用法:\n" : "usage:\n") : "";
    for (const CommandRow& c : commandRows())
        if (c.program == program) text += zh ? c.usageZh : c.usageEn;
    return text;
}

std::string commandHelp(Command cmd, bool zh) {
    const CommandRow& c = commandRow(cmd);
    std::string text = c.program == Program::FlutterPack ? (zh ? "用法:\n" : "usage:\n") : "";
    text += zh ? c.usageZh : c.usageEn;
    if (c.help == HelpForm::Usage) return text;
    text += zh ? "选项:\n" : "options:\n";
    for (const OptionRow& r : optionRows())
        if (r.commands & bit(cmd)) text += optionLine(r, zh);
    return text;
}

}  // namespace qel
