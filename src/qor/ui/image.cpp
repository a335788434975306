// Image sniffing and the circular mask.
#include "qor/ui/image.h"
#include "qor/base/file_io.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace qor::img {

// A null pointer or fewer than 3 bytes gives kUnknown. The JPEG signature is complete at 3 bytes,
// so lengths 3 to 7 can match nothing else; WebP needs 12, because its second tag sits at offset
// 8.
int32_t sniff(const uint8_t* d, uint64_t len) {
    if (!d || len < 3) return kUnknown;
    const bool jpeg = d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF;
    if (len < 8) return jpeg ? kJpeg : kUnknown;
    if (d[0] == 0x89 && d[1] == 'P' && d[2] == 'N' && d[3] == 'G') return kPng;
    if (jpeg) return kJpeg;
    if (len >= 12 && std::memcmp(d, "RIFF", 4) == 0 && std::memcmp(d + 8, "WEBP", 4) == 0)
        return kWebp;
    return kUnknown;
}

// Nothing is decoded: the sniffed type only selects the error text, out stays untouched and the
// result is false for every input.
bool decodeMemory(const uint8_t* data, uint64_t len, Image& /*out*/, std::string& err) {
    switch (sniff(data, len)) {
        case kPng:
            err = "png: support not built in";
            break;
        case kJpeg:
            err = "jpeg: support not built in";
            break;
        case kWebp:
            err = "webp: support not built in";
            break;
        default:
            err = "not a png, jpeg or webp image";
            break;
    }
    return false;
}

bool decodeFile(const std::string& path, Image& out, std::string& err) {
    std::vector<uint8_t> bytes;
    if (!qor::readWholeFile(path, bytes) || bytes.empty()) {
        err = "cannot read " + path;
        return false;
    }
    return decodeMemory(bytes.data(), bytes.size(), out, err);
}

Image circleMask(const Image& in) {
    Image out = in;
    // A pixel array that doesn't match w * h would be indexed out of step below, so such an image
    // comes back as a plain copy.
    if (in.w < 1 || in.h < 1 || out.pixels.size() != size_t(in.w) * size_t(in.h)) return out;
    const double r = (in.w < in.h ? in.w : in.h) * 0.5;
    const double cx = (in.w - 1) * 0.5, cy = (in.h - 1) * 0.5;
    for (int32_t y = 0; y < in.h; ++y) {
        for (int32_t x = 0; x < in.w; ++x) {
            const double dx = x - cx, dy = y - cy;
            const double d = std::sqrt(dx * dx + dy * dy);
            // Coverage falls from 1 to 0 over the last pixel of the radius. In a 4x4 image r is 2
            // and the centre 1.5: pixel (1,0) lies at 1.58, gets 0.42, and alpha 255 becomes 107;
            // the corner at 2.12 gets 0.
            const double cover = d >= r ? 0.0 : d > r - 1 ? r - d : 1.0;
            uint32_t& p = out.pixels[size_t(y) * size_t(in.w) + size_t(x)];
            const uint32_t alpha = uint32_t((p >> 24) * cover + 0.5);
            p = (p & 0x00FFFFFFu) | (alpha << 24);
        }
    }
    return out;
}

}  // namespace qor::img
