// Arbitrary bytes as a GGUF file: the whole parse (header, metadata, tensor records, range
// checks), a value-by-value skip of the same bytes, and the low-bit decoders over the data.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "qor/gguf/gguf.h"
#include "qor/gguf/lowbit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::vector<uint8_t> copy(data, data + size);
    FILE* f = fmemopen(copy.data(), copy.size(), "rb");
    if (!f) return 0;
    qor::gguf::GgufFile g;
    const qor::Status st = qor::gguf::parseFile(f, size, g);
    if (st.ok()) {
        for (const qor::gguf::GgufTensor& t : g.tensors)
            if (t.offset + t.size > size - g.dataStart) __builtin_trap();
    }
    // Skipping: every value from byte 0 on, as the type of its first byte says.
    std::rewind(f);
    qor::gguf::FileReader r(f, size);
    uint8_t type = 0;
    while (r.readU8(type))
        if (!qor::gguf::readValue(r, type % 14, nullptr, nullptr) && !r.ok) break;
    std::fclose(f);

    using Fn = void (*)(const void*, float*, int64_t);
    static const Fn fns[5] = {qor::lowbit::dequantQ2K, qor::lowbit::dequantIQ2XXS,
                              qor::lowbit::dequantIQ2S, qor::lowbit::dequantIQ3XXS,
                              qor::lowbit::dequantIQ3S};
    static const size_t bytes[5] = {84, 66, 82, 98, 110};
    std::vector<float> out(256);
    for (int i = 0; i < 5; ++i)
        if (size >= bytes[i]) fns[i](data, out.data(), 256);
    return 0;
}
