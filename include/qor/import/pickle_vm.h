// A pickle machine for checkpoint state dicts. It evaluates a fixed subset of the published
// pickle opcodes (what torch.save writes with protocol 2, and the plain protocol-4 forms) into
// a tree of values and never imports, calls or constructs anything: a named global has an
// effect only where it is recognised (collections.OrderedDict and
// torch._utils._rebuild_tensor_v2 under REDUCE, _codecs.encode under REDUCE, a storage class of
// module torch under NEWOBJ or in a storage's persistent id). Everything else is refused.
//
// The machine's work is bounded: the values it creates (copies included), the text it copies,
// the nesting depth and the memo are capped, so a small hostile pickle can neither exhaust
// memory nor recurse deeply. Messages begin "torch: pickle ".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qor/base/status.h"

namespace qor {

struct PickleValue {
    enum class Kind : uint8_t {
        None = 0,
        Int = 1,
        Float = 2,
        String = 3,
        Bytes = 4,
        List = 5,  // lists and tuples alike
        Dict = 6,
        Global = 7,
        Storage = 8,
        Tensor = 9,
    };

    Kind kind = Kind::None;
    uint16_t depth = 1;      // nesting levels, 1 for a value without elements
    uint64_t nodes = 1;      // values in this tree, itself included
    uint64_t textBytes = 0;  // bytes of text in this tree (str, name, dict keys)
    int64_t intValue = 0;
    double floatValue = 0;
    std::string str;   // text or bytes; module of a Global; key of a Storage
    std::string name;  // name of a Global; class name of a Storage
    // Elements of a List; of a Tensor: storage, shape List, storage offset Int, strides List.
    std::vector<PickleValue> items;
    std::vector<std::pair<std::string, PickleValue>> entries;  // a Dict, in insertion order
};

class PickleVM {
  public:
    struct Limits {
        uint64_t maxNodes = uint64_t(1) << 22;  // values created, copies included
        uint16_t maxDepth = 64;
        uint64_t maxMemo = uint64_t(1) << 20;        // memo slots
        uint64_t maxCopiedText = uint64_t(1) << 28;  // bytes of text copied
    };

    PickleVM(const uint8_t* data, uint64_t size) : PickleVM(data, size, Limits()) {}
    PickleVM(const uint8_t* data, uint64_t size, const Limits& limits)
        : data_(data), size_(size), limits_(limits) {}

    // Runs from the first byte to STOP; bytes after STOP are not read.
    Status run();
    // The value on top of the stack after a successful run, or null.
    PickleValue* result() { return stack_.empty() ? nullptr : &stack_.back(); }

  private:
    Status step(uint8_t op);
    Status reject(const char* reason) const;  // well-formed, outside the subset: Unsupported
    Status fail(const char* reason) const;    // malformed: Corrupted

    bool have(uint64_t n) const { return size_ - pos_ >= n; }
    uint64_t readLE(unsigned n);
    // Values on the stack above the topmost mark.
    size_t available() const { return stack_.size() - (marks_.empty() ? 0 : marks_.back()); }
    // The values above the topmost mark, which goes too; empty when there is no mark.
    std::vector<PickleValue> collectMark();

    Status charge(uint64_t nodes);
    Status chargeCopy(const PickleValue& v);
    Status push(PickleValue v);
    Status pushLeaf(PickleValue::Kind kind);
    Status pushText(PickleValue::Kind kind, unsigned lengthBytes, const char* truncated,
                    const char* tooLong);
    Status pushList(std::vector<PickleValue> items);
    Status pushCopy(const PickleValue& v);
    Status adopt(PickleValue& parent, const PickleValue& child);
    Status memoPut(uint64_t index);
    Status memoGet(uint64_t index);
    Status reduce();
    Status newObj();
    Status persistentId();
    Status setItems(std::vector<PickleValue> kv, PickleValue& dict);

    const uint8_t* data_;
    uint64_t size_;
    Limits limits_;
    uint64_t pos_ = 0;
    uint64_t created_ = 0;
    uint64_t copiedText_ = 0;
    std::vector<PickleValue> stack_;
    std::vector<size_t> marks_;                       // stack heights at each MARK
    std::vector<std::unique_ptr<PickleValue>> memo_;  // null: slot never set
};

}  // namespace qor
