// Uploading a container's tensors into one device pool and finding them again by name.
#include "qor/vulkan/gpu_model_loader.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace qor {

namespace {

// Copies the tensors of a container into buffers bound to one device memory pool and answers
// lookups by name. After init has brought up the context, a load sizes the pool, creates it
// together with a staging buffer, binds one buffer per tensor, streams the bytes through staging
// and sorts the views. The lookup is a binary search that relies on that sort. The staging buffer
// outlives the load, because reading a tensor back goes through it too.
uint64_t roundUp(uint64_t v, uint64_t a) {
    // Adding a - 1 before the truncating division rounds up: 5 to a multiple of 4 gives 8 / 4 * 4
    // = 8, while 8 gives 11 / 4 * 4 = 8. The alignment must not be zero.
    return (v + a - 1) / a * a;
}

// Bytes of a tensor's buffer: whole 32-bit words, at least one.
uint64_t paddedSize(uint64_t size) {
    // The floor of 4 is for an empty tensor, since Vulkan does not allow a zero-byte buffer. Size
    // 0 gives 4, and size 5 gives 8.
    return std::max<uint64_t>(roundUp(size, 4), 4);
}

std::string mib(uint64_t bytes) {
    return std::to_string((bytes + (1ull << 20) - 1) >> 20) + " MiB";
}

// The new buffer has no memory yet, so the caller must bind some before use. On failure the handle
// is null, which lets cleanup code test it.
Status makeBuffer(VkDevice dev, uint64_t size, VkBufferUsageFlags usage, VkBuffer& out) {
    VkBufferCreateInfo bci{};
    bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bci.size = size;
    bci.usage = usage;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vkCreateBuffer(dev, &bci, nullptr, &out) != VK_SUCCESS) {
        out = VK_NULL_HANDLE;
        return Status::ioError("vkCreateBuffer failed");
    }
    return Status::success();
}

// One copy from the staging buffer into a tensor buffer, waiting for the next flush.
struct PendingCopy {
    // Borrowed handle; the buffer itself belongs to tensorBuffers_.
    VkBuffer dst;
    VkBufferCopy region;
};

}  // namespace

// A maxAllocation of 0 counts as "no limit reported", leaving the heap size as the only bound.
// poolBytes is written on success only.
Status GPUModelLoader::planPool(uint64_t needed, uint64_t heap, uint64_t maxAllocation,
                                uint64_t& poolBytes) {
    const uint64_t limit = maxAllocation ? std::min(heap, maxAllocation) : heap;
    if (needed > limit) {
        const std::string msg = "GPUModelLoader: the model needs " + mib(needed) +
                                " of device memory, the device offers " + mib(limit);
        return Status::unsupported(msg.c_str());
    }
    // The headroom is cut at the limit, so a model that needs exactly the limit is still accepted,
    // just without spare room.
    poolBytes = std::min(needed + kPoolHeadroom, limit);
    return Status::success();
}

Status GPUModelLoader::init(size_t deviceIndex) {
    // The context's init returns early while an instance exists, so without this release a second
    // call would keep the old device whatever index it was given.
    release();
    Status st = ctx_.init(deviceIndex);
    if (!st.ok()) return st;
    valid_ = true;
    return Status::success();
}

// Leaves whatever it managed to create in the members when a step fails; the caller must then run
// freeLoaded.
Status GPUModelLoader::setupPool(uint64_t poolBytes) {
    Status st = alloc_.init(ctx_, poolBytes);
    if (!st.ok()) return st;
    VkDevice dev = ctx_.device();
    // Both transfer directions are needed: loading copies out of this buffer, and downloadTensor
    // copies into it.
    if (!makeBuffer(dev, kStagingBytes,
                    VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, staging_)
             .ok())
        return Status::ioError("GPUModelLoader: staging create failed");
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(dev, staging_, &req);
    VkPhysicalDeviceMemoryProperties mem;
    vkGetPhysicalDeviceMemoryProperties(ctx_.physicalDevice(), &mem);
    // Coherent memory lets the memcpy calls on the mapping go without explicit flush and
    // invalidate calls.
    const int type = vulkan::findMemoryType(
        mem, req.memoryTypeBits,
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    if (type < 0) return Status::unsupported("GPUModelLoader: no host-visible memory");
    VkMemoryAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // The device may ask for more than kStagingBytes, so its reported requirement decides the
    // size.
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = uint32_t(type);
    if (vkAllocateMemory(dev, &ai, nullptr, &stagingMem_) != VK_SUCCESS) {
        stagingMem_ = VK_NULL_HANDLE;
        return Status::ioError("GPUModelLoader: staging alloc failed");
    }
    if (vkBindBufferMemory(dev, staging_, stagingMem_, 0) != VK_SUCCESS)
        return Status::ioError("GPUModelLoader: staging bind failed");
    return Status::success();
}

// Handles are tested one by one, so this works after a partial set-up as well. The buffers go
// before alloc_ gives up the pool they are bound to. It needs a live device, and no submitted work
// may still use the buffers.
void GPUModelLoader::freeLoaded() {
    VkDevice dev = ctx_.device();
    if (dev) {
        for (VkBuffer b : tensorBuffers_) vkDestroyBuffer(dev, b, nullptr);
        if (staging_) vkDestroyBuffer(dev, staging_, nullptr);
        if (stagingMem_) vkFreeMemory(dev, stagingMem_, nullptr);
    }
    tensorBuffers_.clear();
    staging_ = VK_NULL_HANDLE;
    stagingMem_ = VK_NULL_HANDLE;
    alloc_.destroy();
    views_.clear();
}

// Replaces the current model with the tensors whose names pass include; a null include keeps them
// all. The earlier model is gone even if the new load fails, and view pointers handed out before
// become invalid. The tensor data of qel must stay readable until the call returns.
Status GPUModelLoader::loadWeightsToGPUFiltered(QELLoader& qel, bool (*include)(const char*)) {
    if (!valid_) return Status::invalidFormat("GPUModelLoader: not initialized");
    // Freeing first means the old and new weights never have to fit in device memory together.
    freeLoaded();

    // kept[i] and views_[i] describe the same tensor until the final sort; the copy loop depends
    // on that pairing.
    std::vector<const TensorView*> kept;
    uint64_t needed = 0;
    for (size_t i = 0; i < qel.tensorCount(); ++i) {
        const TensorView* v = qel.tensorView(i);
        if (!v) continue;
        if (include && !include(v->name.c_str())) continue;
        kept.push_back(v);
        needed += roundUp(paddedSize(v->size), kTensorAlignment);
    }

    VkPhysicalDeviceMemoryProperties mem;
    vkGetPhysicalDeviceMemoryProperties(ctx_.physicalDevice(), &mem);
    VkPhysicalDeviceMaintenance3Properties m3{};
    m3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES;
    VkPhysicalDeviceProperties2 props{};
    props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    props.pNext = &m3;
    vkGetPhysicalDeviceProperties2(ctx_.physicalDevice(), &props);
    uint64_t poolBytes = 0;
    Status st = planPool(needed, VRAMAllocator::largestDeviceLocalHeap(mem),
                         m3.maxMemoryAllocationSize, poolBytes);
    // From here errors stay in st instead of being returned at once, so that a failure reaches the
    // shared clean-up at the end.
    if (st.ok()) st = setupPool(poolBytes);

    // Buffers first: their placement follows what the device requires of them.
    VkDevice dev = ctx_.device();
    views_.reserve(kept.size());
    for (size_t i = 0; st.ok() && i < kept.size(); ++i) {
        const TensorView& v = *kept[i];
        GPUTensorView g;
        g.size = v.size;
        g.bufferSize = paddedSize(v.size);
        // Storage use lets shaders bind the tensor, and the transfer source bit is what
        // downloadTensor needs.
        if (!makeBuffer(dev, g.bufferSize,
                        VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                            VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                        g.buffer)
                 .ok()) {
            st = Status::ioError("GPUModelLoader: tensor buffer create failed");
            break;
        }
        // Recorded before binding, so that freeLoaded also destroys a buffer whose bind failed.
        tensorBuffers_.push_back(g.buffer);
        VkDeviceSize at = 0;
        st = alloc_.bindBuffer(g.buffer, kTensorAlignment, at);
        if (!st.ok()) break;
        g.dtype = v.dtype;
        // A rank above 4 is cut to 4, and only the first four extents are kept.
        g.ndim = std::min<uint16_t>(v.ndim, 4);
        for (uint16_t d = 0; d < g.ndim; ++d) g.shape[d] = v.shape[d];
        g.quant = v.quant;
        g.name = v.name;
        views_.push_back(std::move(g));
    }

    // Copies: the staging buffer is filled with as many pieces as fit, then flushed in one
    // submission. The word padding past a tensor's bytes travels as zeros.
    uint8_t* map = nullptr;
    if (st.ok() && vkMapMemory(dev, stagingMem_, 0, kStagingBytes, 0,
                               reinterpret_cast<void**>(&map)) != VK_SUCCESS) {
        map = nullptr;
        st = Status::ioError("GPUModelLoader: staging map failed");
    }
    std::vector<PendingCopy> pending;
    uint64_t used = 0;
    // Submits the queued copies and waits, because the staging bytes may be overwritten only once
    // the device has read them. Resetting used then restarts filling from offset 0.
    auto flush = [&]() -> Status {
        if (pending.empty()) return Status::success();
        VkCommandBuffer cmd = VK_NULL_HANDLE;
        Status s = ctx_.beginCommand(&cmd);
        if (!s.ok()) return s;
        for (const PendingCopy& p : pending) vkCmdCopyBuffer(cmd, staging_, p.dst, 1, &p.region);
        s = ctx_.submitAndWait(cmd);
        pending.clear();
        used = 0;
        return s;
    };
    for (size_t i = 0; st.ok() && i < views_.size(); ++i) {
        const GPUTensorView& g = views_[i];
        const uint8_t* src = static_cast<const uint8_t*>(kept[i]->data);
        for (uint64_t done = 0; st.ok() && done < g.bufferSize;) {
            // A tensor may straddle flushes. If staging held 100 bytes, tensors of 60 and 80 would
            // give pieces of 60 and 40, a flush, then a piece of 40 from staging offset 0 to
            // tensor offset 40.
            if (used == kStagingBytes) st = flush();
            if (!st.ok()) break;
            const uint64_t n = std::min(g.bufferSize - done, kStagingBytes - used);
            // With 10 bytes in a 12-byte buffer, n is 12 and real is 10, leaving 2 zero bytes. The
            // test on done keeps the unsigned subtraction from wrapping once only padding remains.
            const uint64_t real = done < g.size ? std::min(n, g.size - done) : 0;
            if (real) std::memcpy(map + used, src + done, real);
            if (real < n) std::memset(map + used + real, 0, n - real);
            pending.push_back({g.buffer, VkBufferCopy{used, done, n}});
            used += n;
            done += n;
        }
    }
    // Sends the last, usually partly filled, staging load.
    if (st.ok()) st = flush();
    // Must come before freeLoaded can free the memory on the failure path, and it leaves the
    // memory free to be mapped again by downloadTensor.
    if (map) vkUnmapMemory(dev, stagingMem_);

    if (!st.ok()) {
        freeLoaded();
        return st;
    }
    // Sorting has to wait until the copies are done, as it breaks the pairing with kept.
    std::sort(views_.begin(), views_.end(),
              [](const GPUTensorView& a, const GPUTensorView& b) { return a.name < b.name; });
    return Status::success();
}

// The returned pointer refers into views_ and lasts until the next load or release.
const GPUTensorView* GPUModelLoader::findTensor(const std::string& name) const {
    if (!valid_) return nullptr;
    auto it =
        std::lower_bound(views_.begin(), views_.end(), name,
                         [](const GPUTensorView& v, const std::string& n) { return v.name < n; });
    // lower_bound yields the first name not less than the one sought, so a missing name lands on a
    // neighbour or the end and must be compared.
    return it != views_.end() && it->name == name ? &*it : nullptr;
}

// Reads back the tensor's own bytes without the word padding, in a single copy, hence the size
// limit. dst must have room for t.size bytes.
Status GPUModelLoader::downloadTensor(const GPUTensorView& t, void* dst) {
    if (!valid_ || !dst || !staging_)
        return Status::invalidFormat("GPUModelLoader: not initialized");
    if (t.size > kStagingBytes)
        return Status::unsupported("GPUModelLoader: tensor too large to verify");
    // Vulkan accepts neither a copy region nor a mapping of zero bytes.
    if (t.size == 0) return Status::success();
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    Status st = ctx_.beginCommand(&cmd);
    if (!st.ok()) return st;
    const VkBufferCopy region{t.offset, 0, t.size};
    vkCmdCopyBuffer(cmd, t.buffer, staging_, 1, &region);
    st = ctx_.submitAndWait(cmd);
    if (!st.ok()) return st;
    void* p = nullptr;
    if (vkMapMemory(ctx_.device(), stagingMem_, 0, t.size, 0, &p) != VK_SUCCESS)
        return Status::ioError("GPUModelLoader: staging map failed");
    std::memcpy(dst, p, t.size);
    vkUnmapMemory(ctx_.device(), stagingMem_);
    return Status::success();
}

Status GPUModelLoader::reserveLayer(QELLoader&, size_t) {
    return Status::unsupported("GPUModelLoader: partial mode not enabled");
}

void GPUModelLoader::release() {
    // Comes first because destroying the buffers needs the device that ctx_.destroy takes away.
    freeLoaded();
    valid_ = false;
    ctx_.destroy();
}

}  // namespace qor
