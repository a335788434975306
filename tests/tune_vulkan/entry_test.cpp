// The plug-in as the host loads it: its tables, the tune callback's context checks, and whole
// jobs through tvk_tune_entry on the CPU; and the trainer through the qel program.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "fixtures.h"
#include "process.h"
#include "qel/plugin_api.h"
#include "ref_llama_train.h"
#include "temp_dir.h"
#include "tune_test_util.h"

namespace {

namespace fs = std::filesystem;
using EntryFn = int (*)(const char*, const char*, const char*, int, double, const char*, int, char*,
                        int, uint64_t*, double*, double*);

class Plugin : public ::testing::Test {
  protected:
    // The library handle and the tables taken from it are shared by the tests of a suite, while
    // the temporary directory and its files are made anew for each test. The library is not
    // closed, so the descriptor pointers stay valid.
    static void* lib;
    static const QELPluginDescriptor* plugin;
    static const QELTrainerDescriptor* trainer;
    static EntryFn entry;
    qel::testing::TempDir dir;
    std::string model, data, out;

    // Cli inherits this function, so it runs again for that suite; dlopen then hands back the
    // library already loaded. A failed ASSERT only leaves this function, with the remaining
    // pointers still null.
    static void SetUpTestSuite() {
        // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a job. RTLD_LOCAL
        // keeps the plug-in's symbols out of the lookups of libraries loaded later. The path is
        // joined at compile time, so QEL_PLUGIN_DIR must be a string literal.
        lib = dlopen(QEL_PLUGIN_DIR "/libqel_tune_vulkan.so", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto init = reinterpret_cast<const QELPluginDescriptor* (*)(const QELHostAPI*)>(
            dlsym(lib, "qel_plugin_init"));
        auto trainers = reinterpret_cast<const QELTrainerDescriptor* (*)(uint32_t*)>(
            dlsym(lib, "qel_plugin_trainers"));
        // dlsym knows no types: EntryFn must match the exported function argument by argument, or
        // the calls below have undefined behaviour.
        entry = reinterpret_cast<EntryFn>(dlsym(lib, "tvk_tune_entry"));
        ASSERT_NE(init, nullptr);
        ASSERT_NE(trainers, nullptr);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(dlsym(lib, "qel_plugin_capabilities"), nullptr);
        // The plug-in has to come up without a host API table.
        plugin = init(nullptr);
        uint32_t count = 0;
        trainer = trainers(&count);
        EXPECT_EQ(count, 1u);
        // The count is optional, and repeated calls must return the same table.
        EXPECT_EQ(trainers(nullptr), trainer);
    }

    void SetUp() override {
        model = dir.file("m.qel");
        data = dir.file("d.txt");
        out = dir.file("o.qel");
        // Two layers decide the tensor count expected below: seven adapted projections in each (q,
        // k, v, o and three of the feed-forward part) make 14.
        qel::fixtures::TinyLlamaOptions o;
        o.hidden = 32;
        o.layers = 2;
        o.heads = 4;
        o.kvHeads = 2;
        o.ffn = 64;
        o.seed = 7;
        ASSERT_TRUE(qel::fixtures::writeTinyLlama(model, o).ok());
        std::string text;
        // No blank line between them, so these are four separate samples.
        for (int i = 0; i < 4; ++i) text += "the cat sat on the mat\n";
        tvtest::spit(data, text);
    }

    struct Job {
        int rc;
        std::string error;
        uint64_t tensors;
        double first, last;
    };
    Job run(int epochs, double lr, const char* opt, const std::string& outPath) {
        // The losses start at -1, a value no job should report, so a result of exactly 0.0 shows
        // that the entry wrote it. The error string is sized to 512 first because the entry writes
        // straight into its storage.
        Job j{0, std::string(512, '\0'), 0, -1.0, -1.0};
        j.rc = entry(model.c_str(), data.c_str(), outPath.c_str(), epochs, lr, opt, 1, &j.error[0],
                     512, &j.tensors, &j.first, &j.last);
        // Cuts the string at the terminator; otherwise it would keep its 512 characters and
        // compare unequal to every expected message.
        j.error.resize(std::strlen(j.error.c_str()));
        return j;
    }

    // The paths are borrowed from the fixture's strings, so those must not change or go away
    // before the call. Fields not set here are zero, which leaves the choice of their values to
    // the plug-in.
    QELTuneContext context(char* err, uint64_t errSize, uint64_t* tensors) {
        QELTuneContext c;
        std::memset(&c, 0, sizeof c);
        c.struct_size = sizeof c;
        c.model_path = model.c_str();
        c.data_path = data.c_str();
        c.out_path = out.c_str();
        c.error = err;
        c.error_size = errSize;
        c.out_tensors = tensors;
        c.force_cpu = 1;
        return c;
    }
};

void* Plugin::lib = nullptr;
const QELPluginDescriptor* Plugin::plugin = nullptr;
const QELTrainerDescriptor* Plugin::trainer = nullptr;
EntryFn Plugin::entry = nullptr;

TEST_F(Plugin, Tables) {
    EXPECT_EQ(plugin->abi_version, 1u);
    EXPECT_EQ(plugin->plugin_version, 1u);
    EXPECT_STREQ(plugin->name, "tune_vulkan");
    EXPECT_STREQ(plugin->description, "tune_vulkan v1.1.1 - Vulkan LoRA fine-tune trainer");
    EXPECT_EQ(plugin->commands, nullptr);
    EXPECT_EQ(plugin->command_count, 0u);
    EXPECT_EQ(trainer->abi_version, 1u);
    // A literal and not sizeof, so a change of the structure's layout shows up here.
    EXPECT_EQ(trainer->struct_size, 48u);
    EXPECT_STREQ(trainer->id, "tune_vulkan");
    EXPECT_STREQ(trainer->name,
                 "tune_vulkan v1.1.1 - Vulkan LoRA fine-tune trainer (GPU-batched fwd/bwd "
                 "projections on Vulkan, text or token-id data)");
    EXPECT_EQ(trainer->capabilities, 2u);

    QELTrainerProbe p;
    // Filled with a pattern so that a field the probe leaves unwritten cannot pass for the
    // expected value, the zero confidence above all.
    std::memset(&p, 0x55, sizeof p);
    // A path that does not exist is still QEL_OK: the answer is the same fixed text with
    // confidence 0, which keeps the trainer from being picked by itself.
    EXPECT_EQ(trainer->probe("/no/such/model.qel", &p), QEL_OK);
    EXPECT_EQ(p.confidence, 0);
    EXPECT_STREQ(p.kind, "vk-lora");
    EXPECT_STREQ(p.reason, "multi-layer LoRA (q/k/v/o+ffn, rank 8, Adam, BF16 merge)");
    EXPECT_EQ(trainer->probe(nullptr, nullptr), QEL_OK);
}

TEST_F(Plugin, TuneContext) {
    EXPECT_EQ(trainer->tune(nullptr), QEL_ERROR);
    // The longest message expected below has 54 characters and fits whole; only the last case cuts
    // it, through error_size.
    char err[64];
    uint64_t tensors = 0;
    const struct {
        const char* name;
        // Applied to a context that is otherwise good, so each case has one fault and its message
        // can be matched exactly.
        std::function<void(QELTuneContext&)> edit;
        const char* error;
    } cases[] = {
        // force_cpu is the last field read: a context must hold all of it.
        {"48 bytes", [](QELTuneContext& c) { c.struct_size = 48; },
         "tune_vulkan: bad context struct"},
        {"60 bytes", [](QELTuneContext& c) { c.struct_size = 60; },
         "tune_vulkan: bad context struct"},
        {"no data path", [](QELTuneContext& c) { c.data_path = nullptr; },
         "tune_vulkan: bad context"},
        {"missing model", [](QELTuneContext& c) { c.model_path = "/no/such.qel"; },
         "cannot open model /no/such.qel: QEL2: cannot open file"},
        {"cut to the buffer",
         [](QELTuneContext& c) {
             c.model_path = "/no/such.qel";
             // Room for four characters and the terminator: "cannot open ..." becomes "cann".
             c.error_size = 5;
         },
         "cann"},
    };
    for (const auto& c : cases) {
        QELTuneContext ctx = context(err, sizeof err, &tensors);
        c.edit(ctx);
        // With no zero byte left in the buffer, the string comparison holds only if the callee
        // writes both the text and its terminator.
        std::memset(err, 'x', sizeof err);
        EXPECT_EQ(trainer->tune(&ctx), QEL_ERROR) << c.name;
        EXPECT_STREQ(err, c.error) << c.name;
    }
    // Without room for text only the result tells.
    QELTuneContext ctx = context(err, 0, &tensors);
    ctx.model_path = "/no/such.qel";
    std::memset(err, 'x', sizeof err);
    EXPECT_EQ(trainer->tune(&ctx), QEL_ERROR);
    EXPECT_EQ(err[0], 'x');
    // None of the refused calls above may have left an output file.
    EXPECT_FALSE(fs::exists(out));

    // The unedited context is the counterpart to the cases above. Its epoch count is zero, which
    // here means the default: 3 is what the output's metadata must record.
    ctx = context(err, sizeof err, &tensors);
    EXPECT_EQ(trainer->tune(&ctx), QEL_OK);
    EXPECT_EQ(tensors, 14u);
    qor::QELLoader res;
    ASSERT_TRUE(res.open(out.c_str()).ok());
    uint32_t epochs = 0;
    EXPECT_TRUE(res.getMetaU32("trainer.epochs", epochs));
    EXPECT_EQ(epochs, 3u);
}

TEST_F(Plugin, TrainingLowersTheLoss) {
    const Job j = run(4, 0.05, "sgd", out);
    ASSERT_EQ(j.rc, 0) << j.error;
    EXPECT_EQ(j.tensors, 14u);
    // Also shows that the -1 start value was replaced, without which the next comparison would
    // mean little.
    EXPECT_GT(j.first, 0.0);
    EXPECT_LT(j.last, j.first);
    // Written to another file, so this job trains from the same untouched model as the first.
    const Job a = run(4, 0.01, "adam", dir.file("adam.qel"));
    ASSERT_EQ(a.rc, 0) << a.error;
    EXPECT_LT(a.last, a.first);
}

TEST_F(Plugin, OptimiserNames) {
    // "adam" exactly selects Adam; anything else, null included, SGD.
    ASSERT_EQ(run(1, 0.01, "sgd", dir.file("sgd.qel")).rc, 0);
    // Comparing whole files works only because equal jobs give equal bytes, initial adapters
    // included. "Adam.qel" and "adam.qel" differ in case alone, so the directory must be
    // case-sensitive.
    ASSERT_EQ(run(1, 0.01, "Adam", dir.file("Adam.qel")).rc, 0);
    ASSERT_EQ(run(1, 0.01, nullptr, dir.file("null.qel")).rc, 0);
    ASSERT_EQ(run(1, 0.01, "adam", dir.file("adam.qel")).rc, 0);
    const std::string sgd = tvtest::slurp(dir.file("sgd.qel"));
    EXPECT_EQ(tvtest::slurp(dir.file("Adam.qel")), sgd);
    EXPECT_EQ(tvtest::slurp(dir.file("null.qel")), sgd);
    EXPECT_NE(tvtest::slurp(dir.file("adam.qel")), sgd);
}

TEST_F(Plugin, NoEpochsMergesTheInitialAdapters) {
    // At this entry 0 epochs really means none, unlike the zero field of a tune context, which
    // selects the default.
    const Job j = run(0, 0.01, "sgd", out);
    ASSERT_EQ(j.rc, 0) << j.error;
    // Written by the entry as 0.0 although nothing was trained; run() had set -1.
    EXPECT_EQ(j.first, 0.0);
    EXPECT_EQ(j.last, 0.0);
    qor::QELLoader ld;
    ASSERT_TRUE(ld.open(model.c_str()).ok());
    tune_vulkan::Model m;
    ASSERT_TRUE(tune_vulkan::loadModel(ld, m));
    std::string err;
    uint64_t n = 0;
    const std::string ref = dir.file("ref.qel");
    // The reference is built by calling the load and the merge directly, with no step between
    // them. It equals the job's output only if loading gives the same initial adapters each time.
    ASSERT_TRUE(tune_vulkan::writeMerged(ld, m, ref.c_str(), 0, err, n));
    EXPECT_EQ(tvtest::slurp(out), tvtest::slurp(ref));
}

TEST_F(Plugin, TrainsOnTheFirst48Tokens) {
    std::string ids;
    // The values stay below 250 and so inside the model's vocabulary of 273; the line is one
    // sample of 100 ids.
    for (int i = 0; i < 100; ++i) ids += std::to_string((i * 7) % 250) + " ";
    tvtest::spit(data, ids + "\n");
    const Job j = run(1, 0.0, "sgd", out);
    ASSERT_EQ(j.rc, 0) << j.error;
    qor::QELLoader ld;
    ASSERT_TRUE(ld.open(model.c_str()).ok());
    tune_vulkan::Model m;
    ASSERT_TRUE(tune_vulkan::loadModel(ld, m));
    std::vector<int32_t> first48;
    for (int i = 0; i < 48; ++i) first48.push_back((i * 7) % 250);
    // The first epoch's loss over this single sample must equal the CPU pass on exactly 48 ids.
    // The float loss widens to double without change, so the comparison can be exact.
    EXPECT_EQ(j.first, double(tune_vulkan::lossAndGrads(m, first48)));
}

TEST_F(Plugin, BadDataFailsBeforeAnyOutput) {
    // An output from earlier must survive a job that fails on its data, byte for byte.
    tvtest::spit(out, "previous");
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {"1 2 3\n4 5 999\n", "data file line 2: token id 999 is outside the vocabulary (0..272)"},
        {"a\nb\n", "data file produced no usable sequence (need >=2 tokens)"},
    };
    for (const auto& c : cases) {
        tvtest::spit(data, c.text);
        const Job j = run(1, 0.01, "sgd", out);
        EXPECT_EQ(j.rc, -1);
        EXPECT_EQ(j.error, c.error);
        EXPECT_EQ(tvtest::slurp(out), "previous");
        // The writer's side files next to the output must be missing as well, which shows that
        // writing had not begun.
        EXPECT_FALSE(fs::exists(out + ".tmp"));
        EXPECT_FALSE(fs::exists(out + ".spill"));
    }
    // Good data this time, so the job gets as far as the merge and fails there, because the
    // output's directory does not exist.
    tvtest::spit(data, "1 2 3\n");
    const Job j = run(1, 0.01, "sgd", dir.file("no/such/dir/o.qel"));
    EXPECT_EQ(j.rc, -1);
    EXPECT_EQ(j.error, "merge write failed: cannot create spill file");

    // From here on the model file itself is replaced, so these cases have to come after those that
    // need a working model.
    tvtest::spit(model, "not a model");
    EXPECT_EQ(run(1, 0.01, "sgd", out).error,
              "cannot open model " + model + ": QEL2: file too small");
    // A container that opens without error but holds no model of the expected family, so the
    // refusal comes from loadModel and not from the reader.
    qel::fixtures::writeMinimal(model);
    EXPECT_EQ(run(1, 0.01, "sgd", out).error, "loadModel failed (llama-family model expected)");
}

// ---- through the qel program, with only this trainer on the plug-in path ----

class Cli : public Plugin {
  protected:
    std::string pluginDir;

    void SetUp() override {
        // Must come first: it fills in the model, data and output paths that the commands below
        // use.
        Plugin::SetUp();
        pluginDir = dir.file("plugins");
        fs::create_directory(pluginDir);
        // Links and not copies. The CPU runtime is there for the run command, which needs
        // something to execute the tuned model.
        fs::create_symlink(QEL_PLUGIN_DIR "/libqel_tune_vulkan.so",
                           pluginDir + "/libqel_tune_vulkan.so");
        fs::create_symlink(QEL_PLUGIN_DIR "/libqel_runtime_llama_cpu.so",
                           pluginDir + "/libqel_runtime_llama_cpu.so");
    }

    qel::testing::ProcessResult qel(std::vector<std::string> args,
                                    std::map<std::string, std::optional<std::string>> env = {}) {
        // The program's path has to be the first argument. `args` and `env` are taken by value, so
        // these edits stay inside the call.
        args.insert(args.begin(), QEL_EXE);
        // Set after the caller's entries and so overriding them. HOME points into the temporary
        // directory, which keeps the user's own files out of the run.
        env["QEL_PLUGIN_PATH"] = pluginDir;
        env["HOME"] = dir.path();
        return qel::testing::runProcess(args, env);
    }
};

TEST_F(Cli, ListedAndOnlyUsedWhenNamed) {
    const auto list = qel({"trainer", "list"});
    EXPECT_EQ(list.code, 0);
    EXPECT_NE(list.out.find("tune_vulkan"), std::string::npos) << list.out;

    // The trainer's probe answers with confidence 0, so without --trainer the host finds no
    // candidate and stops before writing anything.
    const auto unnamed = qel({"tune", model, data, out});
    EXPECT_EQ(unnamed.code, 1);
    EXPECT_NE(unnamed.err.find("no trainer plugin"), std::string::npos) << unnamed.err;
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(Cli, TunesOnTheCpuAndTheOutputRuns) {
    // -cpu, and the environment switch: both keep the job off the GPU without a backend line.
    const std::vector<std::pair<std::vector<std::string>, std::string>> ways = {
        {{"tune", "--trainer", "tune_vulkan", "-cpu", model, data, out}, "1"},
        {{"tune", "--trainer", "tune_vulkan", model, data, out}, "0"},
        {{"tune", "--trainer", "tune_vulkan", model, data, out}, "00"},
    };
    for (const auto& [args, gpu] : ways) {
        // Each way has to produce its own output; a file left by the previous round would hide a
        // failure.
        fs::remove(out);
        // In the first way the switch is "1", so only -cpu can keep the job off the GPU. The other
        // two rely on the switch alone, and "00" must count as off just like "0".
        const auto r = qel(args, {{"QEL_TUNE_TIME", "1"}, {"QEL_TUNE_GPU", gpu}});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("TUNED"), std::string::npos);
        EXPECT_NE(r.out.find("(14 tensors)"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("tune backend"), std::string::npos) << r.err;
        for (int e = 1; e <= 3; ++e)
            EXPECT_NE(r.err.find("tune epoch " + std::to_string(e) + ": "), std::string::npos);
        // Three epochs are the default when the command names no number, so a fourth line must not
        // appear.
        EXPECT_EQ(r.err.find("tune epoch 4"), std::string::npos);
        EXPECT_NE(r.err.find("ms (cpu)"), std::string::npos);
    }
    // Uses the file from the last round, proving that the merged model can be loaded and run and
    // not merely opened.
    const auto run = qel({"run", out, "-p", "the cat", "--seed", "3"});
    EXPECT_EQ(run.code, 0) << run.err;
}

}  // namespace
