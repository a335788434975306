/*
 * Finds, for each byte position of a text, the longest token that starts there, using an
 * Aho-Corasick automaton over the tokens spelled backwards. build() lays out the trie and its
 * failure links, and scan() then walks the text from its last byte to its first, one state step
 * per byte. Edges out of the root sit in a direct array, the others in an open-addressed hash
 * table.
 */
#include "special_matcher.h"

#include <algorithm>

namespace qor {

namespace {

// A real key fits in 40 bits (32 of state, 8 of byte), so it can't equal this empty-slot mark.
constexpr uint64_t kNoKey = ~0ull;

uint64_t edgeKey(int32_t state, uint8_t c) {
    return (uint64_t(uint32_t(state)) << 8) | c;
}
size_t slotOf(uint64_t key, size_t mask) {
    return size_t((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
}

}  // namespace

// The probe ends because build() keeps at least half the slots empty.
int32_t SpecialMatcher::child(int32_t state, uint8_t c) const {
    if (state == 0) return root_[c];
    if (edges_.empty()) return -1;
    const uint64_t key = edgeKey(state, c);
    for (size_t i = slotOf(key, mask_);; i = (i + 1) & mask_) {
        if (edges_[i].key == key) return edges_[i].to;
        if (edges_[i].key == kNoKey) return -1;
    }
}

// Each failure link leads to a shallower state, so the loop reaches the root, which absorbs bytes
// it has no edge for.
int32_t SpecialMatcher::next(int32_t state, uint8_t c) const {
    for (;;) {
        const int32_t to = child(state, c);
        if (to >= 0) return to;
        if (state == 0) return 0;
        state = fail_[size_t(state)];
    }
}

void SpecialMatcher::build(const std::vector<std::pair<std::string, int32_t>>& tokens) {
    std::fill(std::begin(root_), std::end(root_), -1);
    fail_.assign(1, 0);
    out_.assign(1, -1);
    size_t total = 0;
    for (const auto& t : tokens) total += t.first.size();
    // A power of two, as the mask requires: 20 token bytes give 64 slots.
    size_t cap = 16;
    while (cap < total * 2) cap <<= 1;
    edges_.assign(cap, Edge{kNoKey, -1});
    mask_ = cap - 1;
    std::vector<int32_t> parentOf(1, 0);
    std::vector<uint8_t> byteOf(1, 0);
    auto insert = [&](int32_t state, uint8_t c) {
        const int32_t to = int32_t(fail_.size());
        fail_.push_back(0);
        out_.push_back(-1);
        parentOf.push_back(state);
        byteOf.push_back(c);
        if (state == 0) {
            root_[c] = to;
            return to;
        }
        const uint64_t key = edgeKey(state, c);
        size_t i = slotOf(key, mask_);
        while (edges_[i].key != kNoKey) i = (i + 1) & mask_;
        edges_[i] = Edge{key, to};
        return to;
    };
    for (size_t k = 0; k < tokens.size(); ++k) {
        const std::string& s = tokens[k].first;
        // An empty token would mark the root and so match everywhere.
        if (s.empty()) continue;
        int32_t state = 0;
        for (size_t i = s.size(); i-- > 0;) {
            const int32_t to = child(state, uint8_t(s[i]));
            state = to >= 0 ? to : insert(state, uint8_t(s[i]));
        }
        // Among duplicate spellings the lowest index wins.
        if (out_[size_t(state)] < 0) out_[size_t(state)] = int32_t(k);
    }
    // Failure links breadth first: states are numbered so that a parent comes before its
    // children, but a shorter state may come after a longer one; order by depth.
    std::vector<uint32_t> depth(fail_.size(), 0);
    std::vector<int32_t> order;
    order.reserve(fail_.size());
    for (size_t s = 1; s < fail_.size(); ++s) depth[s] = depth[size_t(parentOf[s])] + 1;
    for (size_t s = 1; s < fail_.size(); ++s) order.push_back(int32_t(s));
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t a, int32_t b) { return depth[size_t(a)] < depth[size_t(b)]; });
    for (int32_t s : order) {
        const int32_t parent = parentOf[size_t(s)];
        int32_t f = 0;
        // A depth-one state must fail to the root: next() would return the state itself, and
        // lookups would loop forever.
        if (parent != 0) f = next(fail_[size_t(parent)], byteOf[size_t(s)]);
        fail_[size_t(s)] = f;
        // A state's own token is longer than any of its suffix's.
        if (out_[size_t(s)] < 0) out_[size_t(s)] = out_[size_t(f)];
    }
}

void SpecialMatcher::scan(std::string_view text, std::vector<int32_t>& at) const {
    at.assign(text.size(), -1);
    if (empty()) return;
    int32_t state = 0;
    for (size_t i = text.size(); i-- > 0;) {
        state = next(state, uint8_t(text[i]));
        // An index into the tokens, not an id. With "ab" and "abc", the text "abc" gives 1, -1,
        // -1. Overlapping matches are all reported, so callers skip past the one they take.
        at[i] = out_[size_t(state)];
    }
}

}  // namespace qor
