// Image kinds by their leading bytes, the decode entry points (this build has no decoder:
// every decode fails with a message that names the format it recognised), and a circular
// alpha mask.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qor::img {

struct Image {
    int32_t w = 0;
    int32_t h = 0;
    std::vector<uint32_t> pixels;  // w * h pixels 0xAARRGGBB, row by row from the top
};

enum : int32_t { kUnknown = 0, kPng = 1, kJpeg = 2, kWebp = 3 };

// PNG (89 'P' 'N' 'G', at least 8 bytes), JPEG (FF D8 FF), WebP ("RIFF" .... "WEBP"), or 0.
int32_t sniff(const uint8_t* data, uint64_t len);
// False with "png: support not built in" (and so on for jpeg and webp) or "not a png, jpeg or
// webp image"; `out` is not touched.
bool decodeMemory(const uint8_t* data, uint64_t len, Image& out, std::string& err);
// False with "cannot read PATH" for a file that cannot be read or is empty, else as
// decodeMemory.
bool decodeFile(const std::string& path, Image& out, std::string& err);
// A copy whose alpha fades to 0 outside the circle of radius min(w, h) / 2 about the centre,
// over one pixel at the edge. Images whose pixel count is not w * h come back unchanged.
Image circleMask(const Image& in);

}  // namespace qor::img
