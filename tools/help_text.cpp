// The help texts of the qel command line, English and Chinese (UTF-8): the command list, the
// options of the model commands from the option table, and examples.
#include "help_text.h"

#include <string>

#include "options.h"

namespace qel {

namespace {

const char* const kCommandsEn =
    "qel - Morvane unified command line\n"
    "\n"
    "usage: qel <command> [arguments]\n"
    "\n"
    "commands:\n"
    "  chat   <model.qel> [options]        interactive chat (streaming)\n"
    "  run    <model.qel> -p PROMPT [opt]  one-shot generation\n"
    "  run    <app.qel> [args...]          run a packed app (QELB entry)\n"
    "  run    <module.qelb> [args...]      run a bare QEL bytecode module\n"
    "  build  <projectDir> [-o out.qel]    build a Flutter project into an .qel\n"
    "                                      app (the build plug-in)\n"
    "  bench  <model.qel> [options]        decode benchmark\n"
    "  update                          refresh package lists from sources\n"
    "  install [name ...] [--force]    fetch & install plugins by name\n"
    "  remove <name ...>               uninstall installed packages\n"
    "  upgrade [name ...]              upgrade installed packages (all or by name)\n"
    "  source list|add|remove|reset    manage software sources\n"
    "  add-source <id> <type> <URL>      add a software source (alias of\n"
    "                                    source add)\n"
    "  tune   <model.qel> <data.txt> <out.qel>  deterministic simple tune\n"
    "  convert <src> <dst.qel>             convert model to QEL v2\n"
    "  info   <model.qel>                  print model summary\n"
    "  type   <file.qel>                  print container kind (universal)\n"
    "  store [--qel <store.qel>]          launch the QEL software store\n"
    "                                     (QELB store; the archived Flutter\n"
    "                                     store is only a fallback)\n"
    "  pack   <module.qelb> [-o app.qel]   pack bytecode (+ --assets DIR)\n"
    "                                     into a runnable app container\n"
    "  appinfo <app.qel> [--json]         print a container's manifest --\n"
    "                                     the metadata publishing reads back\n"
    "  pack-apk <app.qel> [-o out.apk]    wrap an QELB container into an\n"
    "                                     installable Android APK (shell)\n"
    "  plugins | plugin list               list loaded plugins\n"
    "  ls <plugins|devices>              list installed packages or\n"
    "                                    cpu/gpu devices (indices for -g/-cpu)\n"
    "  plugin ls [-a]                     list installed packages (alias of\n"
    "                                    ls plugins; -a expands files)\n"
    "  backend list                        list backend plugins\n"
    "  backend info <id>                   backend details\n"
    "  backend devices <id>                enumerate backend devices\n"
    "  runtime list                        list runtime plugins\n"
    "  runtime info <id>                   runtime details\n"
    "  runtime probe <model.qel>           best runtime for a model\n"
    "  execution list                      list execution plugins\n"
    "  execution info <id>                 execution details\n"
    "  importer list                       list importer plugins\n"
    "  importer info <id>                  importer details\n"
    "  importer probe <path>               best importer for a file\n"
    "  tokenizer list                      list tokenizer plugins\n"
    "  tokenizer info <id>                 tokenizer details\n"
    "  sampler list                        list sampler plugins\n"
    "  sampler info <id>                   sampler details\n"
    "  trainer list                        list trainer plugins\n"
    "  trainer info <id>                   trainer details\n"
    "  trainer probe <model.qel>           best trainer for a model\n"
    "  plugin info <name>                  plugin details\n"
    "  (other commands come from installed plugins)\n"
    "  help | -help | -h                   show this help\n"
    "  help <command>, <command> --help    show a command's usage and options\n"
    "\n";

const char* const kCommandsZh =
    "qel - Morvane 统一命令行\n"
    "\n"
    "用法: qel <命令> [参数]\n"
    "\n"
    "命令:\n"
    "  chat   <模型.qel> [选项]          交互式对话(流式输出)\n"
    "  run    <模型.qel> -p 提示词 [选项]  一次性文本生成\n"
    "  run    <应用.qel> [参数...]        直接运行打包好的应用(QELB 入口)\n"
    "  run    <模块.qelb> [参数...]       运行裸 QEL 字节码模块\n"
    "  build  <项目目录> [-o 输出.qel]    把 Flutter 项目编译并打包成 .qel 应用\n"
    "                                     (由 build 插件提供)\n"
    "  bench  <模型.qel> [选项]          解码性能基准测试\n"
    "  update                          从软件源刷新软件包列表\n"
    "  install [包名 ...] [--force]   按名称获取并安装插件\n"
    "  remove <包名 ...>               卸载已安装的软件包\n"
    "  upgrade [包名 ...]             升级已安装软件包(无参=全部)\n"
    "  source list|add|remove|reset    管理软件源\n"
    "  add-source <id> <type> <URL>     添加软件源(source add 的别名)\n"
    "  tune   <模型.qel> <数据.txt> <输出.qel>  确定性简单微调\n"
    "  convert <源> <目标.qel>          转换模型为 QEL v2 格式\n"
    "  info   <模型.qel>                打印模型概要(结构/分词器)\n"
    "  type   <文件.qel>                打印容器类型标记(万能格式)\n"
    "  store [--qel <商店.qel>]          启动 QEL 应用商店（QELB 商店；\n"
    "                                     找不到才回退到旧的 Flutter 商店）\n"
    "  pack   <模块.qelb> [-o 应用.qel]  把字节码（可加 --assets 目录）\n"
    "                                     打成可运行的应用容器\n"
    "  pack-apk <应用.qel> [-o 输出.apk] 把 QELB 容器套壳成可安装的安卓 APK\n"
    "  plugins | plugin list            列出已加载插件\n"
    "  ls <plugins|devices>            列出已安装软件包, 或 CPU/GPU 设备\n"
    "                                    (设备编号供 -g/-cpu 使用)\n"
    "  plugin ls [-a]                  列出已安装软件包(ls plugins 别名;\n"
    "                                    -a 展开文件明细)\n"
    "  backend list                     列出后端插件\n"
    "  backend info <id>                后端详情\n"
    "  backend devices <id>             枚举后端设备\n"
    "  runtime list                     列出运行时插件\n"
    "  runtime info <id>                运行时详情\n"
    "  runtime probe <模型.qel>         查询模型的最佳运行时\n"
    "  execution list                   列出执行插件\n"
    "  execution info <id>              执行插件详情\n"
    "  importer list                    列出导入插件\n"
    "  importer info <id>               导入插件详情\n"
    "  importer probe <路径>            查询文件的最佳导入器\n"
    "  tokenizer list                   列出分词器插件\n"
    "  tokenizer info <id>              分词器插件详情\n"
    "  sampler list                     列出采样器插件\n"
    "  sampler info <id>                采样器插件详情\n"
    "  trainer list                     列出训练插件\n"
    "  trainer info <id>                训练插件详情\n"
    "  trainer probe <模型.qel>         查询模型的最佳训练器\n"
    "  plugin info <名称>               插件详情\n"
    "  (其余命令由已安装的插件提供)\n"
    "  help | -help | -h                显示帮助; help -c 中文 / help -e 英文\n"
    "  help <命令>, <命令> --help       显示某命令的用法与选项\n"
    "\n";

const char* const kExamplesEn =
    "examples:\n"
    "  qel chat gemma4-e4b-full.qel\n"
    "  qel run  gemma4-e4b-full.qel -p 你好 --chat -n 64\n"
    "  qel bench gemma4-e4b-full.qel --warmup 10 --tokens 100 --runs 3\n"
    "  qel convert ./qwen-gguf/model.gguf model.qel\n"
    "  qel info gemma4-e4b-full.qel\n"
    "  qel help run                   the options of run\n"
    "  qel help -c                    show this help in Chinese\n";

const char* const kExamplesZh =
    "示例:\n"
    "  qel chat gemma4-e4b-full.qel\n"
    "  qel run  gemma4-e4b-full.qel -p 你好 --chat -n 64\n"
    "  qel bench gemma4-e4b-full.qel --warmup 10 --tokens 100 --runs 3\n"
    "  qel convert ./qwen-gguf/model.gguf model.qel\n"
    "  qel info gemma4-e4b-full.qel\n"
    "  qel help run                   查看 run 的选项\n"
    "  qel help -c                    查看中文帮助\n";

// The option sections: the rows taken by exactly these commands, under their heading.
struct Section {
    uint32_t commands;
    const char* en;
    const char* zh;
};

std::string generalHelp(bool zh) {
    const uint32_t run = bit(Command::Run), chat = bit(Command::Chat), bench = bit(Command::Bench);
    const Section sections[] = {
        {run | chat, "chat/run options:\n", "chat/run 选项:\n"},
        {run, "run-only options:\n", "run 专属选项:\n"},
        {run | chat | bench, "common options (runtime support may vary):\n",
         "通用选项(各 runtime 支持程度不同):\n"},
        {bench, "bench options:\n", "bench 选项:\n"},
    };
    std::string text = zh ? kCommandsZh : kCommandsEn;
    for (const Section& s : sections) {
        text += zh ? s.zh : s.en;
        for (const OptionRow& r : optionRows())
            if (r.commands == s.commands) text += optionLine(r, zh);
        text += "\n";
    }
    return text + (zh ? kExamplesZh : kExamplesEn);
}

}  // namespace

const char* const kHelpEn = [] {
    static const std::string text = generalHelp(false);
    return text.c_str();
}();

const char* const kHelpZh = [] {
    static const std::string text = generalHelp(true);
    return text.c_str();
}();

}  // namespace qel
