// The programs with stated results, against CPU references at awkward sizes: element-wise
// operations, RMSNorm, Softmax, RoPE, Attention and the four quantised matrix products.
#include <cmath>
#include <cstring>
#include <vector>

#include "qor/kernels/quant/quant.h"
#include "qor/kernels/quant/quant_k.h"
#include "qor/vulkan/vulkan_kernel.h"
#include "qor/vulkan/vulkan_shaders.h"
#include "vk_test.h"

namespace qel::vktest {
namespace {

using namespace qor::vulkan;

// Each test makes repeatable inputs, has run() execute one program on the device, and works out
// the same result in plain loops, mostly in double. expectNear then compares the two with a
// tolerance that scales per element. The push values and group counts passed to run() must match
// what the program expects, since the test alone decides them. The sizes surround 256, the
// elements per workgroup in the element-wise tests: one element, one short of a group, a full
// group, one over, and 10000, which takes 40 groups.
const size_t kSizes[] = {1, 255, 256, 257, 10000};

// Rounds up so that a partly filled last group is still dispatched: 256 elements at 256 per group
// give 1, and 257 give 2.
uint32_t groups(size_t n, size_t per) {
    return uint32_t((n + per - 1) / per);
}

class ProgramTest : public VulkanTest {
  protected:
    // Runs `id` once over `inputs` (uploaded to host-visible buffers) and an output buffer of
    // `outFloats` floats (the last binding), returning the output.
    std::vector<float> run(ShaderId id, const std::vector<std::vector<float>>& inputs,
                           size_t outFloats, uint32_t gx, uint32_t gy, const void* push,
                           size_t pushBytes) {
        VulkanKernel k;
        const EmbeddedShader& s = embeddedShader(id);
        // Binding count and push size come from the program's own interface, so a test that passes
        // the wrong number of buffers is caught below.
        const ShaderInterface& i = shaderInterface(id);
        qor::Status st = k.create(ctx, s.code, s.wordCount, i.bindings, i.pushBytes);
        // The ASSERT macros return without a value and cannot be used in a function that returns
        // one, so failures here are recorded and the run goes on.
        EXPECT_TRUE(st.ok()) << st.message();
        // Sized once before any address is taken: growing the vector later would move the buffers
        // and leave ptrs dangling.
        std::vector<VulkanBuffer> bufs(inputs.size() + 1);
        std::vector<const VulkanBuffer*> ptrs;
        for (size_t b = 0; b < inputs.size(); ++b) {
            makeBuffer(ctx, bufs[b], inputs[b]);
            ptrs.push_back(&bufs[b]);
        }
        // The fill makes elements the program never wrote stand out.
        makeBuffer(ctx, bufs.back(), std::vector<float>(outFloats, -7.0f));
        ptrs.push_back(&bufs.back());
        EXPECT_EQ(ptrs.size(), i.bindings);
        EXPECT_TRUE(k.bindBuffers(ctx, ptrs.data(), uint32_t(ptrs.size())).ok());
        VkCommandBuffer cmd = VK_NULL_HANDLE;
        EXPECT_TRUE(ctx.beginCommand(&cmd).ok());
        EXPECT_TRUE(k.dispatch(cmd, gx, gy, 1, push, pushBytes).ok());
        // The wait must come before the read, or the output might not be written yet.
        EXPECT_TRUE(ctx.submitAndWait(cmd).ok());
        return readFloats(bufs.back(), outFloats);
    }
};

// The allowed error is rel times the element's scale plus 1e-6, which keeps results near zero from
// needing an exact match. With rel 1e-5 and scale 2 that is 2.1e-5. For sums, callers pass the
// total of the terms' magnitudes, because terms that cancel leave a small result with the rounding
// error of large ones.
void expectNear(const std::vector<float>& got, const std::vector<double>& want,
                const std::vector<double>& scale, double rel, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], rel * scale[i] + 1e-6) << what << " element " << i;
}

// For very negative x the exponential overflows to infinity and the quotient becomes zero, which
// is the right limit.
float silu(float x) {
    return x / (1.0f + std::exp(-x));
}

TEST_F(ProgramTest, ElementWise) {
    struct Op {
        ShaderId id;
        bool binary;
        // Captureless lambdas convert to plain function pointers. The one-operand entry ignores
        // its second argument.
        double (*f)(double, double);
    } ops[] = {
        {ShaderId::Add, true, [](double a, double b) { return a + b; }},
        {ShaderId::Mul, true, [](double a, double b) { return a * b; }},
        {ShaderId::SwiGLU, true, [](double a, double b) { return double(silu(float(a))) * b; }},
        {ShaderId::SiLU, false, [](double a, double) { return double(silu(float(a))); }},
    };
    for (const Op& op : ops) {
        for (size_t n : kSizes) {
            const std::vector<float> a = randomFloats(n + 3, 1), b = randomFloats(n + 3, 2);
            std::vector<std::vector<float>> in{a};
            if (op.binary) in.push_back(b);
            const uint32_t count = uint32_t(n);
            // The output has three more elements than n: they keep their fill.
            const std::vector<float> got = run(op.id, in, n + 3, groups(n, 256), 1, &count, 4);
            // Elements past n expect the fill of -7, so a program that ignores the count and works
            // on the whole last group fails here.
            std::vector<double> want(n + 3, -7.0), scale(n + 3, 1.0);
            for (size_t i = 0; i < n; ++i) want[i] = op.f(a[i], b[i]);
            expectNear(got, want, scale, 1e-6, shaderInterface(op.id).name);
        }
    }
}

TEST_F(ProgramTest, RMSNorm) {
    for (size_t n : kSizes) {
        const size_t rows = 3;
        // All three rows share one weight vector of n values, and each row gets its own workgroup.
        const std::vector<float> x = randomFloats(rows * n, 3), w = randomFloats(n, 4);
        struct {
            uint32_t n;
            float eps;
        } push{uint32_t(n), 1e-6f};
        const std::vector<float> got = run(ShaderId::RMSNorm, {x, w}, rows * n, rows, 1, &push, 8);
        std::vector<double> want(rows * n), scale(rows * n, 1.0);
        for (size_t r = 0; r < rows; ++r) {
            double ss = 0;
            for (size_t j = 0; j < n; ++j) ss += double(x[r * n + j]) * x[r * n + j];
            // The small constant is added to the mean square inside the root, so a row of zeros
            // does not divide by zero. A row of twos has mean square 4 and is multiplied by about
            // 0.5.
            const double inv = 1.0 / std::sqrt(ss / double(n) + 1e-6);
            for (size_t j = 0; j < n; ++j) {
                want[r * n + j] = x[r * n + j] * inv * w[j];
                scale[r * n + j] = std::fabs(want[r * n + j]);
            }
        }
        expectNear(got, want, scale, 1e-5, "RMSNorm");
    }
}

TEST_F(ProgramTest, Softmax) {
    for (size_t n : kSizes) {
        const size_t rows = 2;
        std::vector<float> x = randomFloats(rows * n, 5);
        for (float& v : x) v *= 20.0f;  // large spread: the maximum must be subtracted
        const uint32_t count = uint32_t(n);
        const std::vector<float> got = run(ShaderId::Softmax, {x}, rows * n, rows, 1, &count, 4);
        std::vector<double> want(rows * n), scale(rows * n);
        for (size_t r = 0; r < rows; ++r) {
            double mx = -1e30, sum = 0;
            for (size_t j = 0; j < n; ++j) mx = std::max(mx, double(x[r * n + j]));
            // After the subtraction the largest exponent is 0, so no term overflows and the sum is
            // at least 1.
            for (size_t j = 0; j < n; ++j) sum += std::exp(x[r * n + j] - mx);
            for (size_t j = 0; j < n; ++j) {
                want[r * n + j] = std::exp(x[r * n + j] - mx) / sum;
                // The scale is the probability itself, so large ones are held to a relative error
                // and tiny ones to the fixed 1e-6.
                scale[r * n + j] = want[r * n + j];
            }
        }
        expectNear(got, want, scale, 1e-4, "Softmax");
    }
}

TEST_F(ProgramTest, RoPE) {
    // (d, rows): 1, 255, 256, 257 and 10000 pairs.
    const size_t shapes[][2] = {{2, 1}, {10, 51}, {64, 8}, {514, 1}, {200, 100}};
    for (const auto& sh : shapes) {
        const size_t d = sh[0], rows = sh[1], half = d / 2, pairs = rows * half;
        const std::vector<float> x = randomFloats(rows * d, 6);
        std::vector<float> c(pairs), s(pairs);
        for (size_t i = 0; i < pairs; ++i) {
            // The angle depends on both the pair's place in its row and the row, so mixing up the
            // two indices changes the result.
            const double angle = 0.37 * double(i % half) + 0.01 * double(i / half);
            c[i] = float(std::cos(angle));
            s[i] = float(std::sin(angle));
        }
        for (uint32_t interleaved : {0u, 1u}) {
            const uint32_t push[2] = {uint32_t(d), interleaved};
            const std::vector<float> got =
                run(ShaderId::RoPE, {x, c, s}, rows * d, groups(pairs, 256), 1, push, 8);
            std::vector<double> want(rows * d), scale(rows * d, 1.0);
            for (size_t i = 0; i < pairs; ++i) {
                const size_t row = i / half, j = i % half;
                // The two layouts differ only in where a pair's partners sit. For d = 10, row 1
                // and pair 2, interleaved uses elements 14 and 15, halves uses 12 and 17.
                const size_t a = interleaved ? row * d + 2 * j : row * d + j;
                const size_t b = interleaved ? a + 1 : a + half;
                // Both results are computed from the untouched input; using the new first value
                // for the second would not be a rotation.
                want[a] = double(x[a]) * c[i] - double(x[b]) * s[i];
                want[b] = double(x[a]) * s[i] + double(x[b]) * c[i];
            }
            expectNear(got, want, scale, 1e-6, interleaved ? "RoPE interleaved" : "RoPE halves");
        }
    }
}

TEST_F(ProgramTest, Attention) {
    struct Shape {
        uint32_t L, H, D;
        bool mask;
    } shapes[] = {{1, 1, 1, false},
                  {255, 2, 64, true},
                  {256, 3, 7, false},
                  {257, 2, 256, true},
                  {10000, 2, 16, true}};
    for (const Shape& sh : shapes) {
        // Keys and values are ordered by position, then head, then element, while the query has
        // one vector per head. The reference indexes them as (p * H + h) * D + e.
        const size_t kv = size_t(sh.L) * sh.H * sh.D;
        const std::vector<float> q = randomFloats(sh.H * sh.D, 7), k = randomFloats(kv, 8),
                                 v = randomFloats(kv, 9);
        // The mask is bound even when unused, because the program has a fixed set of five
        // bindings; useMask tells it whether to read it.
        std::vector<float> mask(sh.L, 0.0f);
        if (sh.mask)
            for (size_t p = 0; p < sh.L; p += 3) mask[p] = -1e30f;
        const float scale = 1.0f / std::sqrt(float(sh.D));
        // Five 4-byte fields without padding make up the 20 bytes pushed. Their order is part of
        // the program's interface.
        struct {
            uint32_t L, H, D;
            float scale;
            uint32_t useMask;
        } push{sh.L, sh.H, sh.D, scale, sh.mask ? 1u : 0u};
        const std::vector<float> got =
            run(ShaderId::Attention, {q, k, v, mask}, sh.H * sh.D, sh.H, 1, &push, 20);
        std::vector<double> want(sh.H * sh.D, 0.0), mag(sh.H * sh.D, 0.0);
        for (uint32_t h = 0; h < sh.H; ++h) {
            std::vector<double> score(sh.L);
            double mx = -1e30, sum = 0;
            for (uint32_t p = 0; p < sh.L; ++p) {
                double dot = 0;
                for (uint32_t e = 0; e < sh.D; ++e)
                    dot += double(q[h * sh.D + e]) * k[(size_t(p) * sh.H + h) * sh.D + e];
                // A masked position gets a score so low that its exponential becomes zero, so it
                // adds nothing to the sum or the output.
                if (sh.mask && mask[p] <= -1e20f) dot = -1e30;
                score[p] = dot * scale;
                mx = std::max(mx, score[p]);
            }
            for (uint32_t p = 0; p < sh.L; ++p) sum += std::exp(score[p] - mx);
            for (uint32_t p = 0; p < sh.L; ++p) {
                const double prob = std::exp(score[p] - mx) / sum;
                for (uint32_t e = 0; e < sh.D; ++e) {
                    const double t = prob * v[(size_t(p) * sh.H + h) * sh.D + e];
                    want[h * sh.D + e] += t;
                    // Values of mixed sign can cancel in the output, so the tolerance follows the
                    // sum of magnitudes.
                    mag[h * sh.D + e] += std::fabs(t);
                }
            }
        }
        expectNear(got, want, mag, 2e-4, "Attention");
    }
}

// Quantised weights of `rows` rows of k values, with the CPU decoder's values beside them.
struct QuantMatrix {
    // The packed rows lie back to back, row r starting at r * rowBytes, with no alignment between
    // them.
    std::vector<uint8_t> bytes;
    std::vector<float> values;  // rows * k
    size_t rowBytes;
};

// Each row is encoded and at once decoded again. The reference product uses the decoded values, so
// the loss from quantising does not count as an error of the program.
QuantMatrix quantize(qor::DType type, size_t rows, size_t k, uint32_t seed) {
    QuantMatrix m;
    m.rowBytes = qor::quant::quantizedBytes(type, k);
    // The count of words is rounded down later, and the extra bytes keep that from cutting off
    // weights: 210 bytes become 214, which give 53 words or 212 bytes.
    m.bytes.resize(rows * m.rowBytes + 4);  // word padding past the last row
    m.values.resize(rows * k);
    const std::vector<float> src = randomFloats(rows * k, seed);
    for (size_t r = 0; r < rows; ++r) {
        uint8_t* dst = m.bytes.data() + r * m.rowBytes;
        const float* s = src.data() + r * k;
        float* v = m.values.data() + r * k;
        switch (type) {
            case qor::DType::Q4_0:
                qor::quant::quantQ40(s, dst, k), qor::quant::dequantQ40(dst, v, k);
                break;
            case qor::DType::Q4_K:
                qor::quant::quantQ4K(s, dst, k), qor::quant::dequantQ4K(dst, v, k);
                break;
            case qor::DType::Q5_K:
                qor::quant::quantQ5K(s, dst, k), qor::quant::dequantQ5K(dst, v, k);
                break;
            // Any other type would be packed as Q6_K, so a new kind needs its own case here.
            default:
                qor::quant::quantQ6K(s, dst, k), qor::quant::dequantQ6K(dst, v, k);
                break;
        }
    }
    return m;
}

TEST_F(ProgramTest, QuantisedMatrixProducts) {
    struct Kind {
        ShaderId id;
        qor::DType type;
        size_t k;
    } kinds[] = {{ShaderId::Q4_0Gemm, qor::DType::Q4_0, 96},
                 {ShaderId::Q4KGemm, qor::DType::Q4_K, 512},
                 {ShaderId::Q5KGemm, qor::DType::Q5_K, 256},
                 {ShaderId::Q6KGemm, qor::DType::Q6_K, 512}};
    // The dispatch assigns 64 rows and 64 columns to a group. 65 therefore needs a second group
    // and 130 a third, each mostly empty.
    const size_t shapes[][2] = {{1, 1}, {1, 130}, {3, 65}, {65, 2}};  // {M, N}
    for (const Kind& kind : kinds) {
        for (const auto& sh : shapes) {
            const size_t M = sh[0], N = sh[1], K = kind.k;
            const QuantMatrix w = quantize(kind.type, N, K, 10);
            const std::vector<float> act = randomFloats(M * K, 11);
            std::vector<float> wordsAsFloats(w.bytes.size() / 4);
            // Copies the bits unchanged, because the buffer helper takes floats while the program
            // reads packed words. The values mean nothing as floats.
            std::memcpy(wordsAsFloats.data(), w.bytes.data(), wordsAsFloats.size() * 4);
            // In order: activation rows, values per row, blocks per row, bytes per weight row and
            // output columns. A block has 32 values for Q4_0 and 256 for the others, so 96 values
            // make 3 blocks and 512 make 2.
            const uint32_t push[5] = {uint32_t(M), uint32_t(K),
                                      uint32_t(K / (kind.type == qor::DType::Q4_0 ? 32 : 256)),
                                      uint32_t(w.rowBytes), uint32_t(N)};
            const std::vector<float> got =
                run(kind.id, {act, wordsAsFloats}, M * N, groups(M, 64), groups(N, 64), push, 20);
            std::vector<double> want(M * N), mag(M * N);
            for (size_t r = 0; r < M; ++r)
                for (size_t c = 0; c < N; ++c) {
                    double s = 0, a = 0;
                    for (size_t e = 0; e < K; ++e) {
                        // Output element (r, c) is the dot product of activation row r and weight
                        // row c, so the weights act as a transposed matrix.
                        s += double(act[r * K + e]) * w.values[c * K + e];
                        a += std::fabs(double(act[r * K + e]) * w.values[c * K + e]);
                    }
                    want[r * N + c] = s;
                    mag[r * N + c] = a;
                }
            expectNear(got, want, mag, 1e-5, shaderInterface(kind.id).name);
        }
    }
}

}  // namespace
}  // namespace qel::vktest
