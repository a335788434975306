// The generation settings a conversation starts with when the command line says nothing: the
// session layer's defaults and the ones the command line states in its help.
#pragma once

#include <cstdint>

namespace qor {

constexpr float kDefaultTemperature = 0.8f;
constexpr int32_t kDefaultTopK = 40;
constexpr float kDefaultTopP = 0.95f;
constexpr uint64_t kDefaultSeed = 42;
constexpr int32_t kDefaultMaxTokens = 256;    // answer length
constexpr int32_t kDefaultBenchTokens = 100;  // timed benchmark steps
constexpr int32_t kDefaultBenchWarmup = 10;   // untimed steps before them

}  // namespace qor
