// Splitting and recording the row-per-output matrix-vector products.
#include "qor/vulkan/row_product.h"

#include <algorithm>
#include <numeric>

#include "qor/vulkan/vulkan_buffer.h"
#include "qor/vulkan/vulkan_context.h"
#include "qor/vulkan/vulkan_kernel.h"

namespace qor::vulkan {

// Cuts a matrix-vector product with one 4-byte output per row into row ranges that fit the
// device's limits, and records one dispatch for each range. The planning is plain arithmetic over
// the device description; the recording checks the shapes, plans, and binds all of x with the
// matching slices of w and y. Nothing is submitted here: the caller owns the command buffer, which
// may already hold some dispatches when an error is returned.
Status planRowChunks(const VulkanDeviceInfo& device, uint64_t rows, uint64_t rowBytes,
                     uint32_t rowsPerGroup, std::vector<RowChunk>& chunks) {
    chunks.clear();
    if (rows == 0) return Status::success();
    if (rowBytes == 0 || rowsPerGroup == 0) return Status::invalidFormat("row product: empty rows");
    // A reported alignment of 0 becomes 1, which keeps step above zero for the remainder taken
    // below.
    const uint64_t align = std::max<uint64_t>(device.minStorageBufferOffsetAlignment, 1);
    // A range may start only at a multiple of `step` rows: then both the weight offset
    // (first row * rowBytes) and the output offset (first row * 4) are aligned.
    const uint64_t step =
        std::lcm(align / std::gcd(align, rowBytes), align / std::gcd(align, uint64_t(4)));
    const uint64_t range = device.maxStorageBufferRange;
    uint64_t most = uint64_t(device.maxComputeWorkGroupCount[0]) * rowsPerGroup;
    // Each row is counted in whole words, so a range still fits after its end is rounded up to a
    // word.
    most = std::min(most, range / ((rowBytes + 3) / 4 * 4));
    most = std::min(most, range / 4);
    // A single range starts at row 0, where both offsets are aligned already, so step does not
    // matter.
    if (most >= rows) {
        chunks.push_back({0, rows});
        return Status::success();
    }
    // With alignment 64 and 144-byte rows, step is lcm(64 / 16, 64 / 4) = 16. A limit of 100 rows
    // becomes 96, and the second range starts at weight byte 13824 = 216 * 64 and output byte 384
    // = 6 * 64.
    most -= most % step;
    if (most == 0)
        return Status::invalidFormat("row product: a row range does not fit the device's limits");
    // The last range takes what is left: 250 rows at 96 each give 96, 96 and 58.
    for (uint64_t first = 0; first < rows; first += most)
        chunks.push_back({first, std::min(most, rows - first)});
    return Status::success();
}

Status recordRowProduct(VulkanContext& ctx, VkCommandBuffer cmd, VulkanKernel& kernel,
                        const VulkanBuffer& x, const VulkanBuffer& w, const VulkanBuffer& y,
                        uint64_t rows, uint64_t k, uint64_t rowBytes) {
    if (k == 0 || k % 256 != 0)
        return Status::invalidFormat("row product: k must be a whole number of 256-element blocks");
    // These values are pushed as 32-bit words, and the bound also keeps the 64-bit products below
    // from overflowing.
    if (rows > 0xFFFFFFFFull || k > 0xFFFFFFFFull || rowBytes > 0xFFFFFFFFull)
        return Status::invalidFormat("row product: dimensions past 32 bits");
    if (kernel.bindingCount() != 3 || kernel.pushSize() < 16)
        return Status::invalidFormat("row product: kernel is not a row-product program");
    if (x.size() < 4 * k || y.size() < 4 * rows || w.size() / rowBytes < rows)
        return Status::invalidFormat("row product: buffer smaller than the product");
    std::vector<RowChunk> chunks;
    Status st = planRowChunks(ctx.info(), rows, rowBytes, kRowProductRowsPerGroup, chunks);
    if (!st.ok()) return st;
    for (const RowChunk& c : chunks) {
        const uint64_t wOffset = c.firstRow * rowBytes;
        // Bytes are read out of whole words: the range covers the last row's last word.
        const uint64_t wRange = (c.rows * rowBytes + 3) / 4 * 4;
        if (wRange > w.size() - wOffset)
            return Status::invalidFormat(
                "row product: weight buffer must be padded to whole words");
        // Each range takes its own set, since rewriting a set already bound in a command buffer
        // being recorded would normally invalidate that command buffer.
        VkDescriptorSet set = kernel.allocSet();
        if (!set) return Status::ioError("row product: descriptor pool exhausted");
        const BufferRange ranges[3] = {
            {&x, 0, 4 * k}, {&w, wOffset, wRange}, {&y, 4 * c.firstRow, 4 * c.rows}};
        st = kernel.bindRangesTo(ctx, ranges, 3, set);
        if (!st.ok()) return st;
        const uint32_t push[4] = {uint32_t(c.rows), uint32_t(k), uint32_t(k / 256),
                                  uint32_t(rowBytes)};
        // Rounded up so that a partly filled last group still runs; the pushed row count tells the
        // program how many rows are real.
        const uint64_t groups = (c.rows + kRowProductRowsPerGroup - 1) / kRowProductRowsPerGroup;
        st = kernel.dispatchTo(cmd, set, uint32_t(groups), 1, 1, push, sizeof push);
        if (!st.ok()) return st;
    }
    return Status::success();
}

}  // namespace qor::vulkan
