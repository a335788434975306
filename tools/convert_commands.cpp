// Conversion of foreign models through importer plug-ins and tuning through trainer plug-ins.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "model_files.h"
#include "qor/base/file_io.h"
#include "qor/container/qel_loader.h"
#include "qor/host/plugin_manager.h"

namespace qel {

namespace {

constexpr size_t kErrSize = 512;

const char* orText(const char* s, const char* fallback) {
    return s && *s ? s : fallback;
}

// Whether the source can be read at all: a file that opens, or a directory that lists.
bool sourceReadable(const char* path, std::string& why) {
    struct stat st;
    if (stat(path, &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        DIR* d = opendir(path);
        if (!d) {
            why = std::strerror(errno);
            return false;
        }
        closedir(d);
        return true;
    }
    bool notRegular = false;
    FILE* f = qor::openRegularFile(path, nullptr, &notRegular);
    if (!f) {
        why = notRegular && errno != EISDIR ? "not a regular file" : std::strerror(errno);
        return false;
    }
    std::fclose(f);
    return true;
}

// A container that holds a model (it states an architecture other than the weights-only
// "generic") must be one a runtime present takes. Returns false with the reason: the refusal of
// a runtime that looked into it (naming the tensor or setting), else that no runtime runs it.
bool runnable(qor::PluginManager& pm, const char* dst, const std::string& arch, std::string& why) {
    why.clear();
    for (const QELRuntimeDescriptor* d : pm.runtimes()) {
        if (!d->probe) continue;
        QELRuntimeProbe p;
        std::memset(&p, 0, sizeof p);
        if (d->probe(dst, &p) != QEL_OK) continue;
        if (p.confidence >= 1) return true;
        if (why.empty() && p.reason && *p.reason)
            why = std::string(orText(d->id, "?")) + " cannot run it: " + p.reason;
    }
    if (why.empty()) why = "no runtime runs architecture '" + arch + "' (qel runtime list)";
    return false;
}

}  // namespace

int cmdConvert(int argc, char** argv) {
    const char* usage = commandRow(Command::Convert).usageEn;
    ParsedLine line;
    if (!parseCommandLine(Command::Convert, argc, argv, 2, ParseRules{}, line)) return 2;
    if (line.help) return showHelp(Command::Convert, argc, argv);
    if (line.positional.size() < 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    const char* src = line.positional[0].c_str();
    const char* dst = line.positional[1].c_str();
    std::string why;
    if (!sourceReadable(src, why)) {
        std::fprintf(stderr, "qel convert: cannot read '%s': %s\n", src, why.c_str());
        return 1;
    }
    qor::PluginManager& pm = qor::PluginManager::instance();
    pm.loadAll();
    QELProbeResult probe;
    std::memset(&probe, 0, sizeof probe);
    const QELImporterDescriptor* imp = pm.probePath(src, &probe);
    if (!imp && saidNoPlugins("convert")) return 1;
    if (!imp || !imp->import) {
        std::fprintf(stderr, "qel convert: no importer plugin for '%s' (qel importer list)\n", src);
        return 1;
    }
    // The probe's texts may be replaced by the plug-in's next call: keep copies.
    const std::string format = orText(probe.format, "?");
    const std::string arch = orText(probe.architecture, "generic");
    char err[kErrSize] = {};
    uint64_t tensors = 0, bytes = 0;
    QELImportContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.struct_size = sizeof ctx;
    ctx.dst_path = dst;
    ctx.error = err;
    ctx.error_size = sizeof err;
    ctx.out_tensors = &tensors;
    ctx.out_bytes = &bytes;
    const auto t0 = std::chrono::steady_clock::now();
    int rc = imp->import(src, &ctx);
    const auto t1 = std::chrono::steady_clock::now();
    const double secs =
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1e9;
    err[kErrSize - 1] = 0;
    if (rc != QEL_OK) {
        std::fprintf(stderr, "qel convert: importer '%s' failed: %s\n", orText(imp->id, ""),
                     err[0] ? err : "(no detail)");
        return 1;
    }
    // The written container must open; the architecture it states, else the importer's answer.
    std::string stated = arch;
    bool model = false;
    {
        qor::QELLoader written;
        if (qor::Status st = written.open(dst); !st.ok()) {
            std::fprintf(stderr, "qel convert: %s does not open: %s\n", dst, st.message());
            // Only a file is taken away: a device or FIFO named as the output stays.
            struct stat out;
            if (stat(dst, &out) == 0 && S_ISREG(out.st_mode)) std::remove(dst);
            return 1;
        }
        if (written.getMetaStr("general.architecture", stated) && !stated.empty() &&
            stated != "generic")
            model = true;
        if (stated.empty()) stated = arch;
    }
    if (model && !runnable(pm, dst, stated, why)) {
        std::fprintf(stderr, "qel convert: %s (%s): %s\n", dst, stated.c_str(), why.c_str());
        std::remove(dst);
        return 1;
    }
    std::printf("QEL2\n");
    std::printf("  importer : %s (%s)\n", orText(imp->id, ""), format.c_str());
    std::printf("  arch   : %s\n", stated.c_str());
    std::printf("  output : %s (%.2f MB, %zu tensors) in %.1f s\n", dst, double(bytes) / 1048576.0,
                size_t(tensors), secs);
    return 0;
}

int cmdTune(int argc, char** argv) {
    const char* usage = commandRow(Command::Tune).usageEn;
    const OptionRow& cpu = optionRow(Opt::TuneCpu);
    const std::string cpuLine = std::string("  ") + cpu.names[0] + "  " + cpu.helpEn +
                                " (default: " + cpu.defaultText + ")\n";
    if (commandHelpAsked(argc, argv)) return showHelp(Command::Tune, argc, argv);
    if (argc < 5) {
        std::fputs(usage, stderr);
        std::fputs(cpuLine.c_str(), stderr);
        return 2;
    }
    // Whatever is no option of tune's is a positional word, as its users have typed it.
    ParseRules rules;
    rules.lenient = true;
    rules.inlineValues = false;
    ParsedLine line;
    if (!parseCommandLine(Command::Tune, argc, argv, 2, rules, line)) return 2;
    if (line.help) return showHelp(Command::Tune, argc, argv);
    const char* trainerId = nullptr;
    uint32_t forceCpu = 0;
    for (const Given& g : line.given) {
        if (g.id == Opt::TuneCpu) forceCpu = 1;
        if (g.id == Opt::TuneGpu) forceCpu = 0;
        if (g.id == Opt::TrainerId) trainerId = g.values[0].c_str();
    }
    const std::vector<std::string>& pos = line.positional;
    if (pos.size() < 3) {
        std::fputs(usage, stderr);
        return 2;
    }
    const char* model = pos[0].c_str();
    qor::PluginManager& pm = qor::PluginManager::instance();
    pm.loadAll();
    QELTrainerProbe probe;
    std::memset(&probe, 0, sizeof probe);
    const QELTrainerDescriptor* tr =
        trainerId ? pm.findTrainer(trainerId) : pm.probeTrainer(model, &probe);
    if (!tr && saidNoPlugins("tune")) return 1;
    if (trainerId && (!tr || !tr->tune)) {
        std::fprintf(stderr, "qel tune: no trainer '%s' (qel trainer list)\n", trainerId);
        return 1;
    }
    if (!tr || !tr->tune) {
        // No trainer looked at the model: say what is wrong with the file when it is the cause.
        std::string why;
        if (!sourceReadable(model, why))
            std::fprintf(stderr, "qel tune: cannot read '%s': %s\n", model, why.c_str());
        else if (!saidForeignModel("tune", model))
            std::fprintf(stderr, "qel tune: no trainer plugin for %s (qel trainer list)\n", model);
        return 1;
    }
    const std::string kind = orText(probe.kind, "?");
    char err[kErrSize] = {};
    uint64_t tensors = 0;
    QELTuneContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.struct_size = sizeof ctx;
    ctx.model_path = model;
    ctx.data_path = pos[1].c_str();
    ctx.out_path = pos[2].c_str();
    ctx.error = err;
    ctx.error_size = sizeof err;
    ctx.out_tensors = &tensors;
    ctx.force_cpu = forceCpu;
    int rc = tr->tune(&ctx);
    err[kErrSize - 1] = 0;
    if (rc != QEL_OK) {
        std::fprintf(stderr, "qel tune: trainer '%s' failed: %s\n", orText(tr->id, ""),
                     err[0] ? err : "(no detail)");
        return 1;
    }
    std::printf("TUNED\n");
    std::printf("  trainer : %s (%s)\n", orText(tr->id, ""), kind.c_str());
    std::printf("  output : %s (%zu tensors)\n", pos[2].c_str(), size_t(tensors));
    return 0;
}

}  // namespace qel
