// The operation-to-program table as the library fills it at load.
#include <gtest/gtest.h>

#include "qor/vulkan/gpu_kernel_registry.h"

using namespace qor::vulkan;
using qor::Opcode;

namespace {

// Compares the registry with a fixed list and then checks the embedded programs it points to.
// Binding count and push size are stated twice, in the registry's description and in the program's
// interface, and the first test holds both to the same numbers. A change to a program's interface
// therefore has to be made in both places and in this list.
TEST(Registry, RegisteredOperations) {
    struct Case {
        Opcode op;
        ShaderId shader;
        uint32_t bindings, push;
    } cases[] = {
        {Opcode::Add, ShaderId::Add, 3, 4},
        {Opcode::Mul, ShaderId::Mul, 3, 4},
        {Opcode::SwiGLU, ShaderId::SwiGLU, 3, 4},
        {Opcode::SiLU, ShaderId::SiLU, 2, 4},
        {Opcode::RMSNorm, ShaderId::RMSNorm, 3, 8},
        {Opcode::Softmax, ShaderId::Softmax, 2, 4},
        {Opcode::RotaryEmbedding, ShaderId::RoPE, 4, 8},
        {Opcode::MatMulQ4_0, ShaderId::Q4_0Gemm, 3, 20},
        {Opcode::MatMulQ4_K, ShaderId::Q4KGemm, 3, 20},
        {Opcode::MatMulQ5_K, ShaderId::Q5KGemm, 3, 20},
        {Opcode::MatMulQ6_K, ShaderId::Q6KGemm, 3, 20},
        {Opcode::Attention, ShaderId::Attention, 5, 20},
    };
    // Counting over the whole opcode range catches an operation registered without an entry in the
    // list above.
    int registered = 0;
    for (uint32_t op = 0; op < qor::kOpcodeCount; ++op)
        registered += GpuKernelRegistry::instance().find(Opcode(op)) != nullptr;
    EXPECT_EQ(registered, 12);
    for (const Case& c : cases) {
        const GpuKernelDesc* d = GpuKernelRegistry::instance().find(c.op);
        ASSERT_NE(d, nullptr) << int(c.op);
        EXPECT_EQ(d->shader, c.shader);
        EXPECT_EQ(d->bindings, c.bindings);
        EXPECT_EQ(d->pushSize, c.push);
        // The description agrees with the program's interface.
        EXPECT_EQ(shaderInterface(c.shader).bindings, c.bindings);
        EXPECT_EQ(shaderInterface(c.shader).pushBytes, c.push);
    }
    // Operations without a program are answered with null, which a caller has to check for. The
    // same holds for the out-of-list value 200.
    for (Opcode op : {Opcode::MatMulQ8_0, Opcode::GELU, Opcode::Embedding, Opcode::LayerNorm})
        EXPECT_EQ(GpuKernelRegistry::instance().find(op), nullptr) << int(op);
    EXPECT_EQ(GpuKernelRegistry::instance().find(Opcode(200)), nullptr);
}

TEST(Registry, EmbeddedProgramsAreSpirv) {
    for (uint32_t i = 0; i < kShaderCount; ++i) {
        const EmbeddedShader& s = embeddedShader(ShaderId(i));
        ASSERT_NE(s.code, nullptr) << i;
        // A SPIR-V module opens with a header of five words, so a longer one has at least some
        // instructions.
        ASSERT_GT(s.wordCount, 5u) << i;
        // The magic number as the first word also shows that the words are stored in the host's
        // byte order.
        EXPECT_EQ(s.code[0], 0x07230203u) << shaderInterface(ShaderId(i)).name;
        EXPECT_EQ(s.code[1], 0x00010500u) << "SPIR-V 1.5: " << shaderInterface(ShaderId(i)).name;
    }
    // Count is one past the last program and yields no code.
    EXPECT_EQ(embeddedShader(ShaderId::Count).code, nullptr);
    EXPECT_STREQ(shaderInterface(ShaderId::Q4KGemvLlama).name, "Q4KGemvLlama");
    EXPECT_EQ(shaderInterface(ShaderId::Q4KGemvLlama).localSizeX, 64u);
}

}  // namespace
