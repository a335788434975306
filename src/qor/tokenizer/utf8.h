// UTF-8 as the tokenizer cuts text into characters: by the lead byte alone, without validation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qor {

// Length of the sequence a lead byte announces; 1 for a continuation byte or 0xF8-0xFF. The
// caller cuts a sequence short at the end of the text.
inline size_t utf8Len(uint8_t b) {
    if (b < 0x80) return 1;
    if ((b >> 5) == 0x6) return 2;
    if ((b >> 4) == 0xE) return 3;
    if ((b >> 3) == 0x1E) return 4;
    return 1;
}

}  // namespace qor
