// The external-script trainer: a real torch run on a tiny model under paths full of shell
// characters; stand-in python3 programs for a failing run, short, missing and copied results;
// the work-directory files byte by byte; the training program's own checks; refusals.
#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "trainer_env.h"

namespace {

using namespace trainertest;

// Checks the external-script trainer from three sides: through the `qel tune` command, by running
// the exported training program directly, and by calling the plugin's own functions. Most runs
// need no torch, because a shell script named python3 stands in for the interpreter; it can
// inspect the work directory and leave chosen results there. Data flows from a small model and
// text file into a `.work` directory beside the output, through python3, and back into a new model
// file. A successful run removes that directory and a failed one keeps it, and the test of the
// training program depends on this to obtain its script and matrices.
const QELTrainerDescriptor* pytorch() {
    return trainer("libqel_trainer_pytorch.so");
}

// Writes the bytes exactly as given and adds no line feed, which matters because a last line
// without one is a case of its own in these tests.
bool writeText(const std::string& path, const std::string& text) {
    return qel::fixtures::writeFile(path, Bytes(text.begin(), text.end()));
}

std::string readText(const std::string& path) {
    const Bytes b = qel::fixtures::readFile(path);
    return std::string(b.begin(), b.end());
}

// A stand-in python3 in `dir`/bin running the shell text `body`; returns that directory.
std::string fakePython(const qel::testing::TempDir& dir, const std::string& body) {
    const std::string bin = dir.file("bin");
    fs::create_directories(bin);
    EXPECT_TRUE(writeText(bin + "/python3", "#!/bin/sh\n" + body));
    // The execute bit is needed: a PATH search passes over a file that cannot be executed and
    // would go on to the system's python3.
    chmod((bin + "/python3").c_str(), 0755);
    return bin;
}

// Answers the trainer's import check, then runs `body` as the training program.
std::string trainingFake(const qel::testing::TempDir& dir, const std::string& body) {
    // The import check arrives as `python3 -c ...`, so testing the first argument tells it apart
    // from the training run. `body` then sees the arguments of the training run untouched.
    return fakePython(dir, "if [ \"$1\" = -c ]; then exit 0; fi\n" + body);
}

// Directory iteration has no fixed order, so the names are sorted before they are compared with a
// list. A missing work directory throws here, which also fails the test.
std::vector<std::string> workInputs(const std::string& out) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out + ".work"))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// "epoch E loss " and a number with four decimals.
bool isEpochLine(const std::string& line, int epoch) {
    const std::string head = "epoch " + std::to_string(epoch) + " loss ";
    // `rfind` with position 0 can match only at the start, so this is a prefix test that does not
    // search the whole line.
    if (line.rfind(head, 0) != 0) return false;
    const std::string num = line.substr(head.size());
    const size_t dot = num.find('.');
    // With the first dot at index d, four decimals mean a length of d + 5: "12.3456" has its dot
    // at 2 and length 7. An empty whole part and a number without a dot, such as "nan", are
    // refused here.
    if (dot == 0 || dot == std::string::npos || num.size() != dot + 5) return false;
    // A minus sign, an exponent or a second dot fails the digit test. The cast is needed because
    // `isdigit` is undefined for negative `char` values.
    for (size_t i = 0; i < num.size(); ++i)
        if (i != dot && !std::isdigit(static_cast<unsigned char>(num[i]))) return false;
    return true;
}

// A BF16 value is the upper half of a 32-bit float, stored low byte first. The bytes 80 3F give
// 0x3F80, shifted to 0x3F800000, which is 1.0. The bits go through `memcpy` because reading an
// integer as a float through a cast pointer is undefined.
float widenBf16(const uint8_t* p) {
    uint32_t u = uint32_t(p[0] | (p[1] << 8)) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Tiny Llama model, BF16 embedding and F32 output, hidden size 32 against a vocabulary of a few
// hundred tokens, run with the real training program. Model, text and output live in a
// directory whose name, like the output's, would run commands if a shell saw it.
TEST(PytorchTrainer, TrainsWithTorchUnderAnyPath) {
    qel::testing::TempDir root;
    QelEnv qel(root.path());
    // The quote would end a single-quoted shell word, while `$(...)` and backticks would still run
    // inside double quotes, so neither simple way of quoting would hide a shell on the route.
    const std::string dir = root.file("it's; $(touch pwned) `touch pwned` x");
    fs::create_directories(dir);
    qel::fixtures::TinyLlamaOptions opt;
    opt.hidden = 32;
    opt.layers = 2;
    opt.heads = 2;
    opt.kvHeads = 1;
    opt.ffn = 64;
    opt.embedType = uint16_t(qor::DType::BF16);
    const std::string model = dir + "/m $(touch pwned).qel", data = dir + "/d'.txt";
    const std::string out = dir + "/o'; touch pwned; echo '.qel";
    ASSERT_TRUE(qel::fixtures::writeTinyLlama(model, opt).ok());
    // The text mixes longer lines with an empty one and a single letter, so the real program also
    // meets lines that offer little or nothing to learn from.
    ASSERT_TRUE(writeText(data, "the cat sat on the mat\nhello world\n\nin the end\nx\n"));

    const qel::testing::ProcessResult r =
        qel.run({"tune", model, data, out, "--trainer", "pytorch"}, QEL_TORCH_PYTHON_DIR, dir);
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    std::istringstream lines(r.out);
    std::string line;
    // Loss values may vary between torch builds, so only the form of the lines and the epoch
    // numbers 0 to 3 are checked.
    for (int e = 0; e < 4; ++e) {
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_TRUE(isEpochLine(line, e)) << line;
    }
    // Three tensors outside the layers and nine in each: 3 + 9 * 2 = 21. This trainer replaces
    // matrices and adds none, so the count is that of the input.
    const size_t tensors = 3 + 9 * opt.layers;
    // Everything after the four epoch lines is compared as one string, so a fifth epoch line or
    // stray output from python3 fails the test.
    std::string rest((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest, "TUNED\n  trainer : pytorch (?)\n  output : " + out + " (" +
                        std::to_string(tensors) + " tensors)\n");
    EXPECT_FALSE(fs::exists(out + ".work"));
    EXPECT_FALSE(fs::exists(out + ".tmp"));
    // The whole tree is searched, since a command hidden in a path would create its file in
    // whatever directory the shell happened to run in.
    for (const auto& e : fs::recursive_directory_iterator(root.path()))
        EXPECT_NE(e.path().filename(), "pwned") << e.path();

    qor::QELLoader in, tuned;
    ASSERT_TRUE(in.open(model.c_str()).ok());
    ASSERT_TRUE(tuned.open(out.c_str()).ok());
    ASSERT_EQ(tuned.tensorCount(), in.tensorCount());
    // Number of values in each of the two matrices, hidden size times vocabulary; the size and
    // finiteness checks below count in values, not bytes.
    const uint64_t vh = uint64_t(opt.hidden) * in.tokenizer().tokens.size();
    for (size_t i = 0; i < in.tensorCount(); ++i) {
        const qor::TensorView& t = *in.tensorView(i);
        // Tensors are paired by name, so the test does not depend on the order in which the tuned
        // file stores them.
        const qor::TensorView* o = tuned.findTensor(t.name);
        ASSERT_NE(o, nullptr) << t.name;
        EXPECT_EQ(o->dtype, t.dtype) << t.name;
        EXPECT_EQ(std::memcmp(o->shape, t.shape, sizeof t.shape), 0) << t.name;
        // Only the embedding and the output matrix are trained. Any other tensor must come through
        // byte for byte, while type and shape are held fixed for the trained ones too.
        if (t.name != "token_embd.weight" && t.name != "output.weight") {
            EXPECT_EQ(tensorData(tuned, t.name), tensorData(in, t.name)) << t.name;
            continue;
        }
        // Four epochs must move at least one value. Without this check a trainer that merely
        // copied the model would pass the rest of the loop.
        EXPECT_NE(tensorData(tuned, t.name), tensorData(in, t.name)) << t.name;
        const bool bf16 = t.dtype == qor::DType::BF16;
        // The trained matrix must return to its stored type, two bytes a value for BF16 and four
        // for F32. The loop below reads `vh` values from the raw pointer, so a wrong size has to
        // stop the test here.
        ASSERT_EQ(o->size, (bf16 ? 2 : 4) * vh) << t.name;
        const uint8_t* p = static_cast<const uint8_t*>(o->data);
        for (uint64_t k = 0; k < vh; ++k) {
            float f;
            if (bf16) {
                f = widenBf16(p + 2 * k);
            } else {
                std::memcpy(&f, p + 4 * k, 4);
            }
            // Diverged training would show up as NaN or infinity. The assertion stops at the first
            // bad value and so avoids thousands of messages.
            ASSERT_TRUE(std::isfinite(f)) << t.name << " " << k;
        }
    }
    // The expected metadata is the input's own lines followed by the two entries of the trainer;
    // whole lists are compared, so a lost, changed or extra entry fails.
    std::vector<std::string> meta = metaLines(in);
    meta.push_back("trainer=pytorch-v1");
    meta.push_back("trainer.epochs=4");
    EXPECT_EQ(metaLines(tuned), meta);

    // The tuned file must also load and generate in the normal runner. Only the exit code is
    // checked, because the generated text depends on the training.
    const qel::testing::ProcessResult run = qel.run({"run", out, "-p", "the cat", "-n", "4"});
    EXPECT_EQ(run.code, 0) << run.err;
}

// Small model (four tokens, hidden size 3, V != H), BF16 embedding and F32 head. The stand-in
// checks how it was started, keeps copies of what it was given and returns its inputs: the
// output equals the input after the round trip through floats.
TEST(PytorchTrainer, WorkFilesAndCopiedResults) {
    qel::testing::TempDir dir;
    QelEnv qel(dir.path());
    SmallModel m;
    // With a BF16 embedding beside an F32 head, one run covers both the widening path and the
    // plain copy, and the two flags in meta.json must differ.
    m.embType = uint16_t(qor::DType::BF16);
    writeSmallModel(dir.file("m.qel"), m);
    ASSERT_TRUE(writeText(dir.file("d.txt"), "ab\n\ncda\nb\n"));
    fs::create_directories(dir.file("saved"));
    // Each check has its own exit code: 9 for wrong arguments, 8 for a missing input, 7 for a
    // failed copy. The trainer puts the exit status in its error, so `r.err` shows which one
    // failed. The bare file names also prove that python3 is started inside the work directory.
    const std::string bin = trainingFake(
        dir,
        "[ $# -eq 2 ] && [ \"$1\" = train.py ] && [ \"$2\" = meta.json ] || exit 9\n"
        "for f in train.py meta.json emb.f32 head.f32 ids.bin; do [ -f \"$f\" ] || exit 8; done\n"
        "cp train.py meta.json ids.bin emb.f32 '" +
            dir.file("saved") +
            "/' || exit 7\n"
            "cp emb.f32 emb_out.f32 && cp head.f32 head_out.f32\n");
    const std::string out = dir.file("o.qel");
    const qel::testing::ProcessResult r =
        qel.run({"tune", dir.file("m.qel"), dir.file("d.txt"), out, "--trainer", "pytorch"}, bin);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("  output : " + out + " (3 tensors)\n"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(out + ".work"));

    EXPECT_EQ(readText(dir.file("saved/meta.json")),
              "{\"trainer\":\"pytorch-v1\",\"vocab\":4,\"hidden\":3,\"emb_bf16\":1,"
              "\"head_bf16\":0}\n");
    const std::string script = readText(dir.file("saved/train.py"));
    // Only the first line of the script is pinned; the rest may change without touching this test.
    EXPECT_EQ(script.rfind("# deterministic pytorch bridge training (S23-4)\n", 0), 0u);
    // Three used lines ("ab", "cda", "b"): ends 2, 5, 6; the ids in order.
    Bytes ids;
    // Appends the raw memory of a value, so the width comes from the loop variable's type below;
    // changing `uint64_t` or `int32_t` there would break the layout.
    auto put = [&](const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        ids.insert(ids.end(), b, b + n);
    };
    for (uint64_t v : {3, 2, 5, 6}) put(&v, 8);
    for (int32_t v : {0, 1, 2, 3, 0, 1}) put(&v, 4);
    EXPECT_EQ(qel::fixtures::readFile(dir.file("saved/ids.bin")), ids);

    qor::QELLoader in, tuned;
    ASSERT_TRUE(in.open(dir.file("m.qel").c_str()).ok());
    ASSERT_TRUE(tuned.open(out.c_str()).ok());
    // The exported embedding: each BF16 value in the upper half of a float.
    const Bytes emb = tensorData(in, "token_embd.weight"),
                f32 = qel::fixtures::readFile(dir.file("saved/emb.f32"));
    // Two bytes a value become four, so the exported file is exactly twice as large: 12 values, 24
    // bytes in the model and 48 here.
    ASSERT_EQ(f32.size(), 2 * emb.size());
    for (size_t k = 0; k < emb.size() / 2; ++k) {
        // In little-endian order the two low bytes of the float come first and are zero; the
        // stored BF16 bytes follow unchanged.
        const uint8_t want[4] = {0, 0, emb[2 * k], emb[2 * k + 1]};
        ASSERT_EQ(std::memcmp(f32.data() + 4 * k, want, 4), 0) << k;
    }
    ASSERT_EQ(tuned.tensorCount(), in.tensorCount());
    // The BF16 embedding is included: going up to float and back down must lose nothing when the
    // program changes nothing.
    for (size_t i = 0; i < in.tensorCount(); ++i) {
        const std::string& name = in.tensorView(i)->name;
        EXPECT_EQ(tensorData(tuned, name), tensorData(in, name)) << name;
    }
}

// `error` is only the trainer's own message; the test adds the prefix of `qel tune` and the note
// about the kept work files around it.
struct FakeCase {
    const char* name;
    const char* body;  // the stand-in python3
    const char* error;
    std::vector<std::string> results;  // what the stand-in left
};
// GoogleTest looks for this function by its name and uses it to print a parameter; otherwise a
// failure would show the raw bytes of the struct.
void PrintTo(const FakeCase& c, std::ostream* os) {
    *os << c.name;
}

class PytorchFailedRun : public ::testing::TestWithParam<FakeCase> {};

// The destination keeps what it held, no temporary output is left, and the work directory keeps
// the trainer's files for a look; result files of an earlier run are not taken for new ones.
TEST_P(PytorchFailedRun, KeepsTheDestinationAndTheWorkFiles) {
    qel::testing::TempDir dir;
    QelEnv qel(dir.path());
    writeSmallModel(dir.file("m.qel"), SmallModel());
    ASSERT_TRUE(writeText(dir.file("d.txt"), "abc\n"));
    const std::string out = dir.file("o.qel");
    ASSERT_TRUE(writeText(out, "old"));
    fs::create_directories(out + ".work");
    // Each stale file has 48 bytes, the right size for a 4 by 3 float matrix, so a size check
    // alone would accept it. The trainer has to delete them before the run, or the "NoResults"
    // case would succeed with zeros.
    for (const char* stale : {"/emb_out.f32", "/head_out.f32"})
        ASSERT_TRUE(qel::fixtures::writeFile(out + ".work" + stale, Bytes(48, 0)));
    const std::string bin = fakePython(dir, GetParam().body);

    const qel::testing::ProcessResult r =
        qel.run({"tune", dir.file("m.qel"), dir.file("d.txt"), out, "--trainer", "pytorch"}, bin);
    EXPECT_EQ(r.code, 1);
    // The whole of stderr is compared, so the message must name the kept directory and nothing
    // else may be printed there.
    EXPECT_EQ(r.err, std::string("qel tune: trainer 'pytorch' failed: ") + GetParam().error +
                         "; work files kept in " + out + ".work\n");
    EXPECT_EQ(readText(out), "old");
    EXPECT_FALSE(fs::exists(out + ".tmp"));
    std::vector<std::string> kept = {"emb.f32", "head.f32", "ids.bin", "meta.json", "train.py"};
    kept.insert(kept.end(), GetParam().results.begin(), GetParam().results.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(workInputs(out), kept);
}

// Also a complete script by itself: the shell ends with status 0 after the `if` either way. The
// probe cases of the last test use it as a python3 that has torch.
const char kImportOk[] = "if [ \"$1\" = -c ]; then exit 0; fi\n";

// "ScriptFails" passes the import check and then fails, so its status 3 is reported, while
// "NoTorch" already fails the check and gets the advice to install. The size cases sit on both
// sides of the required 48 bytes: 44 is one float short and two copies make 96. "OneResult" shows
// that one good file is not enough. The case names become test names, so they may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    StandIns, PytorchFailedRun,
    ::testing::Values(
        FakeCase{"ScriptFails",
                 "if [ \"$1\" = -c ]; then exit 0; fi\nexit 3\n",
                 "pytorch: torch run failed (is python3+torch installed?) rc!=0 (exit status 3)",
                 {}},
        FakeCase{"NoTorch",
                 "exit 1\n",
                 "pytorch: torch run failed: python3 cannot import torch (install the packages "
                 "python3-torch and python3-numpy, and put that python3 first on PATH)",
                 {}},
        FakeCase{"NoResults", "exit 0\n", "pytorch: torch outputs missing", {}},
        FakeCase{"ShortResult",
                 "if [ \"$1\" = -c ]; then exit 0; fi\n"
                 "head -c 44 emb.f32 > emb_out.f32; cp head.f32 head_out.f32\n",
                 "pytorch: torch outputs missing",
                 {"emb_out.f32", "head_out.f32"}},
        FakeCase{"LongResult",
                 "if [ \"$1\" = -c ]; then exit 0; fi\n"
                 "cp emb.f32 emb_out.f32; cat head.f32 head.f32 > head_out.f32\n",
                 "pytorch: torch outputs missing",
                 {"emb_out.f32", "head_out.f32"}},
        FakeCase{"OneResult",
                 "if [ \"$1\" = -c ]; then exit 0; fi\ncp emb.f32 emb_out.f32\n",
                 "pytorch: torch outputs missing",
                 {"emb_out.f32"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The training program on its own, with inputs written here: ids outside the vocabulary end it
// with an error; lines too short to train on leave the matrices as they were.
TEST(PytorchTrainer, TrainingProgramChecksIdsAndSkipsShortLines) {
    qel::testing::TempDir dir;
    QelEnv qel(dir.path());
    writeSmallModel(dir.file("m.qel"), SmallModel());
    ASSERT_TRUE(writeText(dir.file("d.txt"), "abc\n"));
    const std::string bin = trainingFake(dir, "exit 3\n");
    const std::string out = dir.file("o.qel");
    ASSERT_EQ(
        qel.run({"tune", dir.file("m.qel"), dir.file("d.txt"), out, "--trainer", "pytorch"}, bin)
            .code,
        1);
    const std::string work = out + ".work";
    ASSERT_TRUE(fs::exists(work + "/train.py"));
    const Bytes emb = qel::fixtures::readFile(work + "/emb.f32");
    const Bytes head = qel::fixtures::readFile(work + "/head.f32");
    // Four tokens, three values each, four bytes a value: 48.
    ASSERT_EQ(emb.size(), 48u);

    // `ends` holds running ends as in ids.bin. The first two cases lie just outside the vocabulary
    // on either side, -1 and 4. In the third, ends 1, 2, 2 make lines of one, one and no tokens,
    // so no line has a token followed by another.
    struct Case {
        std::vector<uint64_t> ends;
        std::vector<int32_t> body;
        bool ok;
    } cases[] = {
        {{2}, {0, -1}, false},
        {{2}, {4, 1}, false},
        {{1, 2, 2}, {0, 3}, true},
    };
    const std::string python = std::string(QEL_TORCH_PYTHON_DIR) + "/python3";
    for (const Case& c : cases) {
        Bytes ids;
        const uint64_t nl = c.ends.size();
        // The same layout as the trainer writes: count, ends, ids.
        ids.insert(ids.end(), reinterpret_cast<const uint8_t*>(&nl),
                   reinterpret_cast<const uint8_t*>(&nl) + 8);
        for (uint64_t e : c.ends)
            ids.insert(ids.end(), reinterpret_cast<const uint8_t*>(&e),
                       reinterpret_cast<const uint8_t*>(&e) + 8);
        for (int32_t v : c.body)
            ids.insert(ids.end(), reinterpret_cast<const uint8_t*>(&v),
                       reinterpret_cast<const uint8_t*>(&v) + 4);
        ASSERT_TRUE(qel::fixtures::writeFile(work + "/ids.bin", ids));
        // Results of an earlier case would make the existence checks below meaningless. Removing a
        // file that is not there is no error.
        fs::remove(work + "/emb_out.f32");
        fs::remove(work + "/head_out.f32");
        const qel::testing::ProcessResult r =
            qel::testing::runProcess({python, "train.py", "meta.json"}, {}, "", work);
        if (!c.ok) {
            EXPECT_NE(r.code, 0) << r.out;
            EXPECT_NE(r.err.find("token id outside 0..3"), std::string::npos) << r.err;
            // The ids must be checked before anything is saved, so a refused input leaves no
            // result that could be taken for a trained matrix.
            EXPECT_FALSE(fs::exists(work + "/emb_out.f32"));
            continue;
        }
        ASSERT_EQ(r.code, 0) << r.err;
        // With no pair to learn from, the program still reports each epoch, with a loss of zero
        // and not the NaN that an average over nothing would give.
        EXPECT_EQ(r.out,
                  "epoch 0 loss 0.0000\nepoch 1 loss 0.0000\nepoch 2 loss 0.0000\n"
                  "epoch 3 loss 0.0000\n");
        // Byte equality, not closeness: an epoch without training pairs must not shift the weights
        // at all.
        EXPECT_EQ(qel::fixtures::readFile(work + "/emb_out.f32"), emb);
        EXPECT_EQ(qel::fixtures::readFile(work + "/head_out.f32"), head);
    }
}

TEST(PytorchTrainer, RefusesWhatItCannotTrain) {
    qel::testing::TempDir dir;
    struct Case {
        const char* what;
        SmallModel model;
        std::string text;
        uint32_t structSize;
        std::string error;
    };
    // Each variant departs from the default in one respect, so the message shows which check
    // caught it. `flat` has the right 12 values but one dimension. `transposed` changes both
    // matrices alike, so they still agree with each other and only the comparison of rows with the
    // vocabulary, 3 against 4, can refuse it.
    SmallModel good, noHead, wideHead, flat, longEmb, transposed, f16Emb, f16Head, unk;
    noHead.head.clear();
    wideHead.head = {4, 4};
    flat.emb = {12};
    longEmb.emb = {3, 5};
    transposed.emb = transposed.head = {4, 3};
    f16Emb.embType = uint16_t(qor::DType::F16);
    f16Head.headType = uint16_t(qor::DType::F16);
    unk.unkId = 9;
    // A struct size of 56 is refused and 64 is accepted. "abc" without a line feed counts as no
    // line at all, hence "empty". In the last case "z" becomes the unknown id 9, and one such id
    // refuses the whole text.
    const Case cases[] = {
        {"small struct", good, "abc\n", 56, "pytorch: bad context struct"},
        {"no head", noHead, "abc\n", 64,
         "pytorch: model must have token_embd.weight, output.weight and a tokenizer"},
        {"head width", wideHead, "abc\n", 64, "pytorch: incompatible embedding/head shapes"},
        {"flat embedding", flat, "abc\n", 64, "pytorch: incompatible embedding/head shapes"},
        {"embedding rows", longEmb, "abc\n", 64, "pytorch: head/embedding rows != vocab"},
        {"rows as width", transposed, "abc\n", 64, "pytorch: head/embedding rows != vocab"},
        {"f16 embedding", f16Emb, "abc\n", 64,
         "pytorch: trainable tensor 'token_embd.weight' has dtype 1 (v1 supports F32/BF16)"},
        {"f16 head", f16Head, "abc\n", 64,
         "pytorch: trainable tensor 'output.weight' has dtype 1 (v1 supports F32/BF16)"},
        {"empty lines", good, "\n\n", 64, "pytorch: data.txt empty"},
        {"no line feed", good, "abc", 64, "pytorch: data.txt empty"},
        {"id outside", unk, "ab\naz\n", 64,
         "pytorch: data.txt gives token id 9, outside the vocabulary (0..3)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string m = dir.file("m" + std::to_string(n) + ".qel");
        const std::string d = dir.file("d" + std::to_string(n) + ".txt");
        // `n` goes up here, on its last use, so the three files of a case share a number. The file
        // d0.txt is used again below as something that is not a model.
        const std::string o = dir.file("o" + std::to_string(n++) + ".qel");
        writeSmallModel(m, c.model);
        ASSERT_TRUE(writeText(d, c.text));
        const TuneCall r = tune(pytorch(), m, d, o, c.structSize);
        EXPECT_EQ(r.rc, QEL_ERROR) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
        // All these refusals come before the work directory is made, so nothing is left to clean
        // up.
        EXPECT_FALSE(fs::exists(o + ".work")) << c.what;
        EXPECT_FALSE(fs::exists(o)) << c.what;
    }
    // The container's order (row width first) with V != H passes the checks.
    writeSmallModel(dir.file("good.qel"), good);
    // The missing data file stands in for a full run: an error about it can appear only after the
    // shape checks have passed, and torch is not needed.
    const TuneCall r =
        tune(pytorch(), dir.file("good.qel"), dir.file("missing.txt"), dir.file("o.qel"));
    EXPECT_EQ(r.error, "pytorch: cannot open data file " + dir.file("missing.txt") +
                           ": No such file or directory");
    EXPECT_EQ(pytorch()->tune(nullptr), QEL_INVALID_ARGUMENT);

    // The probe asks python3 for torch only for a model that has both matrices.
    const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    writeSmallModel(dir.file("nohead.qel"), noHead);
    // The best confidence here is 99, below the 100 that the simple trainer gives, so this trainer
    // is not picked by default even where torch is installed. A model without a head gets 0
    // although its python3 would pass the import check.
    struct ProbeCase {
        std::string model, python;
        int confidence;
        const char* reason;
    } probes[] = {
        {dir.file("good.qel"), kImportOk, 99, "torch available (use --trainer pytorch)"},
        {dir.file("good.qel"), "exit 1\n", 30, "python3+torch not available"},
        {dir.file("nohead.qel"), kImportOk, 0, "needs token_embd.weight + output.weight tensors"},
        {dir.file("d0.txt"), kImportOk, 0, "cannot open as QEL v2"},
    };
    for (const ProbeCase& c : probes) {
        setenv("PATH", (fakePython(dir, c.python) + ":" + savedPath).c_str(), 1);
        QELTrainerProbe p;
        // The fill pattern exposes any field the probe forgets to set; zeroed memory could pass
        // for an empty string or a confidence of 0.
        std::memset(&p, 0x5A, sizeof p);
        const int rc = pytorch()->probe(c.model.c_str(), &p);
        setenv("PATH", savedPath.c_str(), 1);
        // The call succeeds for unusable models too; a refusal is told by confidence 0 and a
        // reason, not by the return code.
        ASSERT_EQ(rc, QEL_OK);
        EXPECT_EQ(p.confidence, c.confidence) << c.reason;
        EXPECT_STREQ(p.kind, "pytorch");
        EXPECT_STREQ(p.reason, c.reason);
    }
}

}  // namespace
