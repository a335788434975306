// Containers past 4 GiB: a tensor larger than 4 GiB streamed from a sparse file, written,
// opened and mapped in full. Slow (it writes about 4 GiB), so labelled and run on its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "qor/container/qel2_writer.h"
#include "qor/container/qel_loader.h"
#include "temp_dir.h"

namespace {

using namespace qor::qel2;

TEST(BigContainer, TensorLargerThan4GiB) {
    qel::testing::TempDir dir;
    const uint64_t elems = (1ull << 30) + 16;  // F32: 4 GiB + 64 bytes
    const uint64_t bytes = elems * 4;
    const uint64_t srcOffset = 5ull << 30;  // beyond 4 GiB in the source as well
    std::string src = dir.file("src.bin");
    FILE* f = fopen(src.c_str(), "wb+");
    ASSERT_NE(f, nullptr);
    // Sparse source: only the first and last eight bytes of the tensor are written.
    const uint8_t head[8] = {1, 2, 3, 4, 5, 6, 7, 8}, tail[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    ASSERT_EQ(fseeko(f, off_t(srcOffset), SEEK_SET), 0);
    ASSERT_EQ(fwrite(head, 1, 8, f), 8u);
    ASSERT_EQ(fseeko(f, off_t(srcOffset + bytes - 8), SEEK_SET), 0);
    ASSERT_EQ(fwrite(tail, 1, 8, f), 8u);
    ASSERT_EQ(fflush(f), 0);

    std::string out = dir.file("big.qel");
    {
        qor::QEL2Writer w;
        const uint64_t shape[1] = {elems};
        const float one = 1.0f;
        const uint64_t s1[1] = {1};
        ASSERT_TRUE(
            w.addTensorFrom(f, "big", uint16_t(qor::DType::F32), shape, 1, srcOffset, bytes).ok());
        ASSERT_TRUE(w.addTensor("z.after", uint16_t(qor::DType::F32), s1, 1, &one, 4).ok());
        qor::Status st = w.write(out.c_str());
        ASSERT_TRUE(st.ok()) << st.message();
    }
    fclose(f);
    unlink(src.c_str());

    qor::QELLoader l;
    qor::Status st = l.open(out.c_str());
    ASSERT_TRUE(st.ok()) << st.message();
    const qor::TensorView* big = l.findTensor("big");
    const qor::TensorView* after = l.findTensor("z.after");
    ASSERT_NE(big, nullptr);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(big->size, bytes);
    const uint8_t* p = static_cast<const uint8_t*>(big->data);
    EXPECT_EQ(std::memcmp(p, head, 8), 0);
    EXPECT_EQ(std::memcmp(p + bytes - 8, tail, 8), 0);
    EXPECT_EQ(*static_cast<const float*>(after->data), 1.0f);
    EXPECT_EQ(static_cast<const uint8_t*>(after->data) - p, int64_t(alignUp(bytes, 64)));
}

}  // namespace
