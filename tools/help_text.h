#pragma once

namespace qel {

extern const char* const kHelpEn;
extern const char* const kHelpZh;

}  // namespace qel
