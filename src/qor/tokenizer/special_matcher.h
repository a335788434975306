// Finds special and added tokens in a text in time linear in the text, whatever their number
// and length: at every position the longest token that begins there, from one pass of an
// Aho-Corasick automaton over the text read backwards (a token beginning at i is its reversed
// spelling ending at i in the reversed text).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor {

class SpecialMatcher {
  public:
    // `tokens`: the spellings in matching order; of two equal spellings the first is found.
    // Empty spellings take no part.
    void build(const std::vector<std::pair<std::string, int32_t>>& tokens);
    bool empty() const { return fail_.size() <= 1; }

    // For each position of `text` the longest token beginning there (its index in the build
    // list), or -1; `at` is replaced.
    void scan(std::string_view text, std::vector<int32_t>& at) const;

  private:
    int32_t next(int32_t state, uint8_t c) const;
    int32_t child(int32_t state, uint8_t c) const;

    // Trie edges as an open-addressing table keyed by (state, byte).
    struct Edge {
        uint64_t key;
        int32_t to;
    };
    std::vector<Edge> edges_;
    size_t mask_ = 0;
    int32_t root_[256];
    std::vector<int32_t> fail_;
    std::vector<int32_t> out_;  // the longest token that is a suffix of the state, or -1
};

}  // namespace qor
