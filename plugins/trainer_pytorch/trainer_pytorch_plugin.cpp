// The external-script trainer: trains the token embedding and the output projection of a model
// with a Python/torch program. The two matrices (as 32-bit floats), the tokenized text, a job
// description and the program go into a work directory beside the output (OUT.work); python3
// runs the program there, and the trained matrices it leaves are read back, converted to the
// element type they had and written with every other tensor unchanged into a new container.
//
// Programs are started directly (argument vector, working directory set here), never through a
// shell, so no character of a path is interpreted.

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qel/plugin_api.h"
#include "qor/base/file_io.h"
#include "qor/base/process.h"
#include "qor/container/qel2_writer.h"
#include "qor/container/qel_loader.h"
#include "qor/kernels/quant/quant.h"
#include "qor/tokenizer/tokenizer.h"
#include "train_script.h"
#include "trainer_common.h"

namespace {

namespace fs = std::filesystem;
using qor::trainer::putText;

// Both names are compared exactly, in the probe, in the checks before training and again when the
// trained matrices replace the old ones in the copy.
constexpr const char* kEmbName = "token_embd.weight";
constexpr const char* kHeadName = "output.weight";
// This value is only recorded in the output's metadata. The training program has its own loop,
// range(4), so the two must be changed together.
constexpr uint32_t kEpochs = 4;

// Keeps the text that probe->reason points to alive after pytProbe returns; the next probe on the
// same thread that gets as far as the torch test overwrites it.
thread_local std::string reasonStore;

// One exported matrix: its container name, shape and type, and its elements as floats.
struct TrainTensor {
    std::string name;
    std::vector<uint64_t> shape;
    uint16_t dtype = 0;
    std::vector<float> data;
};

// Starts a Python process just to try the import, and takes exit status 0 as a yes. A python3 that
// cannot start counts as a no.
bool torchImports() {
    return qor::runProgram({"python3", "-c", "import torch"}, "", qor::ProgramOutput::Discard) == 0;
}

// A model that cannot be trained is not an error: the call still returns QEL_OK, with confidence 0
// and a reason. Only null arguments are refused.
int pytProbe(const char* modelPath, QELTrainerProbe* probe) {
    if (!modelPath || !probe) return QEL_INVALID_ARGUMENT;
    probe->confidence = 0;
    probe->kind = "pytorch";
    probe->reason = nullptr;
    qor::QELLoader in;
    if (!in.open(modelPath).ok()) {
        probe->reason = "cannot open as QEL v2";
    } else if (!in.findTensor(kEmbName) || !in.findTensor(kHeadName)) {
        probe->reason = "needs token_embd.weight + output.weight tensors";
    } else {
        // Tested last, so no Python process is started for a model that lacks the two tensors.
        // Without torch the confidence falls from 99 to 30, not to 0.
        const bool torch = torchImports();
        probe->confidence = torch ? 99 : 30;
        reasonStore =
            torch ? "torch available (use --trainer pytorch)" : "python3+torch not available";
        probe->reason = reasonStore.c_str();
    }
    return QEL_OK;
}

// Turns a tensor into floats for the training program: F32 is copied, BF16 is widened, and another
// type is refused with a message in err. The type is kept in out so that trainedBytes can convert
// back.
bool exportTensor(const qor::TensorView& v, TrainTensor& out, std::string& err) {
    out.name = v.name;
    out.dtype = uint16_t(v.dtype);
    out.shape.assign(v.shape, v.shape + v.ndim);
    size_t n = 1;
    for (uint64_t d : out.shape) n *= size_t(d);
    if (v.dtype == qor::DType::F32) {
        out.data.resize(n);
        std::memcpy(out.data.data(), v.data, 4 * n);
    } else if (v.dtype == qor::DType::BF16) {
        out.data.resize(n);
        const uint8_t* src = static_cast<const uint8_t*>(v.data);
        for (size_t i = 0; i < n; ++i) {
            uint16_t b;
            std::memcpy(&b, src + 2 * i, 2);
            // A BF16 value is the upper half of a 32-bit float, so the shift widens it without
            // loss: 0x3F80 becomes 0x3F800000, which is 1.0.
            const uint32_t u = uint32_t(b) << 16;
            std::memcpy(&out.data[i], &u, 4);
        }
    } else {
        err = "pytorch: trainable tensor '" + v.name + "' has dtype " +
              std::to_string(unsigned(v.dtype)) + " (v1 supports F32/BF16)";
        return false;
    }
    return true;
}

// The file is closed even after a short write, and the result of the close counts too, since
// buffered bytes may fail to reach the disk only then. With n of 0 the data pointer is not used
// and an empty file results.
bool writeAll(const std::string& path, const void* data, size_t n) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = (n == 0 || std::fwrite(data, 1, n, f) == n);
    return std::fclose(f) == 0 && ok;
}

// Appends the value's bytes in the host's order; the training program reads them as little-endian.
void appendU64(std::vector<uint8_t>& out, uint64_t v) {
    const size_t at = out.size();
    out.resize(at + 8);
    std::memcpy(out.data() + at, &v, 8);
}

// The files of the work directory, in the order they are cleared before a run.
struct WorkFiles {
    // The training program opens its inputs and outputs by these same bare file names, so a name
    // changed here must be changed there as well.
    std::string dir, script, meta, emb, head, ids, embOut, headOut;
    explicit WorkFiles(const std::string& out)
        : dir(out + ".work"),
          script(dir + "/train.py"),
          meta(dir + "/meta.json"),
          emb(dir + "/emb.f32"),
          head(dir + "/head.f32"),
          ids(dir + "/ids.bin"),
          embOut(dir + "/emb_out.f32"),
          headOut(dir + "/head_out.f32") {}
    // Results are ignored because a file may not exist yet. The directory itself stays.
    void removeFiles() const {
        for (const std::string* p : {&script, &meta, &emb, &head, &ids, &embOut, &headOut})
            std::remove(p->c_str());
    }
};

// The trained matrix in its input type: the floats as read back (F32) or rounded to BF16.
const void* trainedBytes(const TrainTensor& t, const std::vector<uint8_t>& back,
                         std::vector<uint16_t>& bf16, uint64_t& size) {
    // Everything but BF16 is taken as F32, because exportTensor lets no third type through. The
    // returned pointer leads into back or bf16, so both must outlive its use.
    if (t.dtype != uint16_t(qor::DType::BF16)) {
        size = back.size();
        return back.data();
    }
    bf16.resize(back.size() / 4);
    for (size_t i = 0; i < bf16.size(); ++i) {
        float f;
        std::memcpy(&f, back.data() + 4 * i, 4);
        bf16[i] = qor::quant::f32ToBf16(f);
    }
    // Half the size read back: 4096 bytes of floats are 1024 values and become 2048 bytes.
    size = 2ull * bf16.size();
    return bf16.data();
}

// Checks the model and tokenizes all the text in memory before it touches the disk. Then it fills
// the work directory, runs the program, checks the size of what comes back and writes the new
// container. Every failure leaves a message in the caller's error buffer.
int tuneImpl(const QELTuneContext& c) {
    auto fail = [&](const std::string& msg) {
        putText(c.error, c.error_size, msg);
        return QEL_ERROR;
    };
    // Every field read below lies inside the structure the host passes (64 bytes).
    if (c.struct_size < sizeof(QELTuneContext)) return fail("pytorch: bad context struct");

    // The tensor views used below come from this loader, up to the final copy, so it has to stay
    // open for the whole function.
    qor::QELLoader in;
    const qor::Status opened = in.open(c.model_path);
    if (!opened.ok())
        return fail("pytorch: cannot open model " + std::string(c.model_path) + ": " +
                    opened.message());
    const size_t vocab = in.tokenizer().tokens.size();
    const qor::TensorView* embV = in.findTensor(kEmbName);
    const qor::TensorView* headV = in.findTensor(kHeadName);
    if (!embV || !headV || vocab == 0)
        return fail("pytorch: model must have token_embd.weight, output.weight and a tokenizer");
    // Container order: shape[0] is the row width (the hidden size), shape[1] the row count,
    // one row per token.
    if (embV->ndim != 2 || headV->ndim != 2 || embV->shape[0] != headV->shape[0])
        return fail("pytorch: incompatible embedding/head shapes");
    const uint64_t hidden = embV->shape[0];
    // The program reshapes each file to vocab x hidden. With 1000 tokens and a hidden size of 64,
    // the shape here must be {64, 1000}.
    if (embV->shape[1] != vocab || headV->shape[1] != vocab)
        return fail("pytorch: head/embedding rows != vocab");

    TrainTensor emb, head;
    std::string err;
    if (!exportTensor(*embV, emb, err) || !exportTensor(*headV, head, err)) return fail(err);

    qor::Tokenizer tok;
    if (qor::Status t = qor::trainer::loadTokenizer(in, tok); !t.ok())
        return fail(std::string("pytorch: tokenizer load failed: ") + t.message());
    bool notRegular = false;
    FILE* data = qor::openRegularFile(c.data_path, nullptr, &notRegular);
    if (!data) return fail("pytorch: " + qor::cannotOpen("data file", c.data_path, notRegular));
    std::vector<int32_t> stream, ids;
    std::vector<uint64_t> ends;
    // The callback can only say stop or go on, so the cause of a stop travels through this
    // variable and is examined after the file is closed.
    enum { Ok, EncodeFailed, BadId } state = Ok;
    int32_t badId = 0;
    const qor::trainer::LineRead read = qor::trainer::forEachLine(data, [&](const std::string& l) {
        if (!tok.encode(l, ids, false).ok()) {
            state = EncodeFailed;
            return false;
        }
        for (int32_t id : ids) {
            // The whole line is checked before any of it is added. An id outside the vocabulary
            // would index past the matrix rows in the program, which refuses it too.
            if (id < 0 || size_t(id) >= vocab) {
                state = BadId;
                badId = id;
                return false;
            }
        }
        stream.insert(stream.end(), ids.begin(), ids.end());
        // Ends are running totals, not lengths: lines of 3 and 2 tokens give 3 and 5. A line
        // without tokens repeats the previous end, and the program skips lines of fewer than two
        // tokens.
        ends.push_back(stream.size());
        return true;
    });
    // Closed before the outcome is looked at, so none of the error returns below leaks the file.
    std::fclose(data);
    if (state == EncodeFailed) return fail("pytorch: encode failed");
    if (state == BadId)
        return fail("pytorch: data.txt gives token id " + std::to_string(badId) +
                    ", outside the vocabulary (0.." + std::to_string(vocab - 1) + ")");
    if (read == qor::trainer::LineRead::ReadError) return fail("pytorch: cannot read data file");
    if (ends.empty()) return fail("pytorch: data.txt empty");

    std::vector<uint8_t> idFile;
    // Layout: the number of lines, one 8-byte end per line, then the ids at 4 bytes each. Two
    // lines with 5 tokens in all take 8 + 16 + 20 = 44 bytes, and the ids start at offset 24.
    idFile.reserve(8 + 8 * ends.size() + 4 * stream.size());
    appendU64(idFile, ends.size());
    for (uint64_t e : ends) appendU64(idFile, e);
    const size_t bodyAt = idFile.size();
    idFile.resize(bodyAt + 4 * stream.size());
    if (!stream.empty()) std::memcpy(idFile.data() + bodyAt, stream.data(), 4 * stream.size());

    const WorkFiles wf(c.out_path);
    // Outputs left by an earlier run must go first; if this run wrote none, they would have the
    // right size and pass for its result.
    wf.removeFiles();
    std::error_code ec;
    // A directory kept after an earlier failure is used again.
    fs::create_directories(wf.dir, ec);
    if (ec || !fs::is_directory(wf.dir, ec)) return fail("pytorch: cannot create work dir");
    // From here on the work files stay for a look after a failure.
    auto failKept = [&](const std::string& msg) {
        return fail(msg + "; work files kept in " + wf.dir);
    };

    if (!writeAll(wf.emb, emb.data.data(), 4 * emb.data.size()) ||
        !writeAll(wf.head, head.data.data(), 4 * head.data.size()) ||
        !writeAll(wf.ids, idFile.data(), idFile.size()))
        return failKept("pytorch: export write failed");
    char meta[256];
    // The program reads only vocab and hidden; the other entries do not affect the training. Even
    // two 20-digit numbers leave the text well inside the buffer.
    std::snprintf(meta, sizeof meta,
                  "{\"trainer\":\"pytorch-v1\",\"vocab\":%zu,\"hidden\":%" PRIu64
                  ",\"emb_bf16\":%d,\"head_bf16\":%d}\n",
                  vocab, hidden, emb.dtype == uint16_t(qor::DType::BF16) ? 1 : 0,
                  head.dtype == uint16_t(qor::DType::BF16) ? 1 : 0);
    if (!writeAll(wf.meta, meta, std::strlen(meta))) return failKept("pytorch: meta write failed");
    if (!writeAll(wf.script, qor::trainer::kTrainScript, std::strlen(qor::trainer::kTrainScript)))
        return failKept("pytorch: script write failed");

    // The file names are relative because the process runs inside the work directory.
    const int rc = qor::runProgram({"python3", "train.py", "meta.json"}, wf.dir);
    if (rc != 0) {
        // The import is tried only after a failure, to choose the more helpful message; a
        // successful run does not pay for it.
        if (!torchImports())
            return failKept(
                "pytorch: torch run failed: python3 cannot import torch (install the packages "
                "python3-torch and python3-numpy, and put that python3 first on PATH)");
        return failKept("pytorch: torch run failed (is python3+torch installed?) rc!=0 (" +
                        (rc == 127 ? std::string("python3 did not start")
                                   : "exit status " + std::to_string(rc)) +
                        ")");
    }

    std::vector<uint8_t> embBack, headBack;
    // The program writes floats whatever the container type, so the sizes are compared with the
    // exported floats, also for BF16: 1000 x 64 elements must give 256000 bytes.
    if (!qor::readWholeFile(wf.embOut, embBack) || !qor::readWholeFile(wf.headOut, headBack) ||
        embBack.size() != 4 * emb.data.size() || headBack.size() != 4 * head.data.size())
        return failKept("pytorch: torch outputs missing");
    // The exported floats are no longer needed; the trained ones replace them.
    std::vector<float>().swap(emb.data);
    std::vector<float>().swap(head.data);

    qor::QEL2Writer w;
    qor::trainer::startFrom(in, w);
    // A model tuned before keeps one set of these entries: the new ones.
    if (!qor::trainer::copyMeta(in, w, {"trainer", "trainer.epochs"}))
        return failKept("pytorch: meta copy failed");
    std::vector<uint16_t> embBf16, headBf16;
    uint64_t embSize = 0, headSize = 0;
    // Only the type in emb and head is needed now, so their emptied data does not matter. The
    // vectors that these pointers lead into live until after commitOutput.
    const void* embData = trainedBytes(emb, embBack, embBf16, embSize);
    const void* headData = trainedBytes(head, headBack, headBf16, headSize);
    // Tensors keep their order, names, types and shapes; only the bytes of the two trained ones
    // are exchanged.
    for (size_t i = 0; i < in.tensorCount(); ++i) {
        const qor::TensorView& t = *in.tensorView(i);
        const void* p = t.data;
        uint64_t size = t.size;
        if (t.name == kEmbName) {
            p = embData;
            size = embSize;
        } else if (t.name == kHeadName) {
            p = headData;
            size = headSize;
        }
        if (!w.addTensorFromMem(p, t.name.c_str(), uint16_t(t.dtype), t.shape, t.ndim, size).ok())
            return failKept("pytorch: tensor copy failed");
    }
    if (!w.addMetaStr("trainer", "pytorch-v1").ok() ||
        !w.addMetaU32("trainer.epochs", kEpochs).ok())
        return failKept("pytorch: meta failed");

    // A failure here still leaves the trained matrices in the work directory.
    switch (qor::trainer::commitOutput(w, c.out_path)) {
        case qor::trainer::Commit::WriteFailed:
            return failKept("pytorch: write failed");
        case qor::trainer::Commit::RenameFailed:
            return failKept("pytorch: atomic rename failed");
        case qor::trainer::Commit::Ok:
            break;
    }
    wf.removeFiles();
    // Removes the directory only if it is empty, so a file that someone else put there survives.
    // The error is ignored because the output is already in place.
    fs::remove(wf.dir, ec);
    if (c.out_tensors) *c.out_tensors = in.tensorCount();
    return QEL_OK;
}

// The paths are checked for null here because tuneImpl builds strings from them.
int pytTune(QELTuneContext* ctx) {
    if (!ctx || !ctx->model_path || !ctx->data_path || !ctx->out_path) return QEL_INVALID_ARGUMENT;
    return tuneImpl(*ctx);
}

const QELPluginDescriptor kDescriptor = {
    1, 1, "trainer_pytorch", "Real PyTorch Trainer plugin (S23-4)", nullptr, 0,
};

const QELTrainerDescriptor kDesc = {
    1, 48,       "pytorch", "PyTorch bridge trainer (external python3+torch, pytorch-v1)",
    4, pytProbe, pytTune,
};

}  // namespace

extern "C" {

QEL_EXPORT const QELPluginDescriptor* qel_plugin_init(const QELHostAPI* /*host*/) {
    return &kDescriptor;
}

// There is a single descriptor, so the returned pointer is an array of one; count may be null.
QEL_EXPORT const QELTrainerDescriptor* qel_plugin_trainers(uint32_t* count) {
    if (count) *count = 1;
    return &kDesc;
}

}  // extern "C"
