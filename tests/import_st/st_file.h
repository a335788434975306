// Writers of safetensors test files: a tensor list laid out back to back, or a raw header text
// with data bytes, and seeded tensor bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures.h"

namespace sttest {

using Bytes = std::vector<uint8_t>;

struct Tensor {
    std::string name;
    std::string dtype;
    std::vector<uint64_t> shape;
    Bytes bytes;
};

inline Bytes seeded(size_t n, uint64_t seed) {
    qel::fixtures::Rng rng(seed);
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(rng.next() >> 56);
    return b;
}

// The file image: u64 header length, header text, data.
inline Bytes image(const std::string& header, const Bytes& data) {
    const uint64_t n = header.size();
    Bytes f(8 + header.size() + data.size());
    std::memcpy(f.data(), &n, 8);
    std::copy(header.begin(), header.end(), f.begin() + 8);
    std::copy(data.begin(), data.end(), f.begin() + 8 + std::ptrdiff_t(n));
    return f;
}

inline std::string shapeText(const std::vector<uint64_t>& shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) s += (i ? "," : "") + std::to_string(shape[i]);
    return s + "]";
}

// Header and data for tensors stored in list order; `extra` members are put first.
inline Bytes layout(const std::vector<Tensor>& tensors, const std::string& extra = "") {
    std::string h = "{" + extra;
    Bytes data;
    for (const Tensor& t : tensors) {
        if (h.size() > 1) h += ",";
        const uint64_t begin = data.size(), end = begin + t.bytes.size();
        h += "\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":" + shapeText(t.shape) +
             ",\"data_offsets\":[" + std::to_string(begin) + "," + std::to_string(end) + "]}";
        data.insert(data.end(), t.bytes.begin(), t.bytes.end());
    }
    return image(h + "}", data);
}

inline bool write(const std::string& path, const std::vector<Tensor>& tensors,
                  const std::string& extra = "") {
    return qel::fixtures::writeFile(path, layout(tensors, extra));
}

inline bool writeRaw(const std::string& path, const std::string& header, const Bytes& data) {
    return qel::fixtures::writeFile(path, image(header, data));
}

// True when the file at `path` is mapped into this process.
inline bool isMapped(const std::string& path) {
    std::error_code ec;
    const std::string real = std::filesystem::canonical(path, ec).string();
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const size_t at = line.find('/');
        if (at != std::string::npos && line.compare(at, std::string::npos, real) == 0) return true;
    }
    return false;
}

}  // namespace sttest
