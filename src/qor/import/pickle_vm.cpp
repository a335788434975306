#include "qor/import/pickle_vm.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace qor {

namespace {

using Kind = PickleValue::Kind;

enum Op : uint8_t {
    MARK = 0x28,
    EMPTY_TUPLE = 0x29,
    STOP = 0x2E,
    POP = 0x30,
    DUP = 0x32,
    BINBYTES = 0x42,
    BINFLOAT = 0x47,
    BININT = 0x4A,
    BININT1 = 0x4B,
    LONG = 0x4C,
    BININT2 = 0x4D,
    NONE = 0x4E,
    PERSID = 0x50,
    BINPERSID = 0x51,
    REDUCE = 0x52,
    BINUNICODE = 0x58,
    EMPTY_LIST = 0x5D,
    APPEND = 0x61,
    BUILD = 0x62,
    GLOBAL = 0x63,
    DICT = 0x64,
    APPENDS = 0x65,
    BINGET = 0x68,
    LONG_BINGET = 0x6A,
    LIST = 0x6C,
    BINPUT = 0x71,
    LONG_BINPUT = 0x72,
    SETITEM = 0x73,
    TUPLE = 0x74,
    SETITEMS = 0x75,
    EMPTY_DICT = 0x7D,
    PROTO = 0x80,
    NEWOBJ = 0x81,
    TUPLE1 = 0x85,
    TUPLE2 = 0x86,
    TUPLE3 = 0x87,
    NEWTRUE = 0x88,
    NEWFALSE = 0x89,
    LONG1 = 0x8A,
    LONG4 = 0x8B,
    SHORT_BINUNICODE = 0x8C,
    BINUNICODE8 = 0x8D,
    BINBYTES8 = 0x8E,
    STACK_GLOBAL = 0x93,
    MEMOIZE = 0x94,
    FRAME = 0x95,
};

bool isGlobal(const PickleValue& v, const char* module, const char* name) {
    return v.kind == Kind::Global && v.str == module && v.name == name;
}

// Little-endian two's-complement integer of n <= 8 bytes.
int64_t signedLE(const uint8_t* p, uint64_t n) {
    if (n == 0) return 0;
    uint64_t u = 0;
    for (uint64_t i = 0; i < n; ++i) u |= uint64_t(p[i]) << (8 * i);
    if (n < 8 && (p[n - 1] & 0x80)) u |= ~uint64_t(0) << (8 * n);
    return int64_t(u);
}

}  // namespace

Status PickleVM::reject(const char* reason) const {
    return Status(StatusCode::Unsupported, std::string("torch: pickle ") + reason);
}

Status PickleVM::fail(const char* reason) const {
    return Status(StatusCode::Corrupted, std::string("torch: pickle ") + reason);
}

uint64_t PickleVM::readLE(unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= uint64_t(data_[pos_ + i]) << (8 * i);
    pos_ += n;
    return v;
}

Status PickleVM::charge(uint64_t nodes) {
    if (nodes > limits_.maxNodes - created_) {
        return Status(StatusCode::Unsupported, "torch: pickle holds more than " +
                                                   std::to_string(limits_.maxNodes) + " values");
    }
    created_ += nodes;
    return Status::success();
}

// A copy costs its values and its text: a long text put once and fetched again and again
// would otherwise take memory without bound.
Status PickleVM::chargeCopy(const PickleValue& v) {
    if (v.textBytes > limits_.maxCopiedText - copiedText_) {
        return Status(StatusCode::Unsupported, "torch: pickle copies more than " +
                                                   std::to_string(limits_.maxCopiedText) +
                                                   " bytes of text");
    }
    copiedText_ += v.textBytes;
    return charge(v.nodes);
}

Status PickleVM::push(PickleValue v) {
    stack_.push_back(std::move(v));
    return Status::success();
}

Status PickleVM::pushLeaf(Kind kind) {
    Status s = charge(1);
    if (!s.ok()) return s;
    stack_.emplace_back();
    stack_.back().kind = kind;
    return Status::success();
}

Status PickleVM::pushText(Kind kind, unsigned lengthBytes, const char* truncated,
                          const char* tooLong) {
    if (!have(lengthBytes)) return fail(truncated);
    const uint64_t n = readLE(lengthBytes);
    if (!have(n)) return fail(tooLong);
    Status s = pushLeaf(kind);
    if (!s.ok()) return s;
    stack_.back().str.assign(reinterpret_cast<const char*>(data_ + pos_), size_t(n));
    stack_.back().textBytes = n;
    pos_ += n;
    return Status::success();
}

Status PickleVM::adopt(PickleValue& parent, const PickleValue& child) {
    parent.nodes += child.nodes;
    parent.textBytes += child.textBytes;
    if (child.depth >= limits_.maxDepth) {
        return Status(StatusCode::Unsupported, "torch: pickle nests deeper than " +
                                                   std::to_string(limits_.maxDepth) + " levels");
    }
    parent.depth = std::max<uint16_t>(parent.depth, uint16_t(child.depth + 1));
    return Status::success();
}

Status PickleVM::pushList(std::vector<PickleValue> items) {
    Status s = charge(1);
    if (!s.ok()) return s;
    PickleValue v;
    v.kind = Kind::List;
    for (const PickleValue& e : items) {
        s = adopt(v, e);
        if (!s.ok()) return s;
    }
    v.items = std::move(items);
    return push(std::move(v));
}

Status PickleVM::pushCopy(const PickleValue& v) {
    // Charged before the copy is made, so that a value doubled again and again is refused
    // before it takes the memory.
    Status s = chargeCopy(v);
    if (!s.ok()) return s;
    PickleValue copy = v;
    return push(std::move(copy));
}

std::vector<PickleValue> PickleVM::collectMark() {
    std::vector<PickleValue> out;
    if (marks_.empty()) return out;
    const size_t m = marks_.back();
    marks_.pop_back();
    out.reserve(stack_.size() - m);
    for (size_t i = m; i < stack_.size(); ++i) out.push_back(std::move(stack_[i]));
    stack_.resize(m);
    return out;
}

Status PickleVM::memoPut(uint64_t index) {
    if (available() < 1) return fail("memo put underflow");
    if (index >= limits_.maxMemo) {
        return Status(StatusCode::Unsupported, "torch: pickle memo index " + std::to_string(index) +
                                                   " beyond " + std::to_string(limits_.maxMemo) +
                                                   " slots");
    }
    Status s = chargeCopy(stack_.back());
    if (!s.ok()) return s;
    // Slots are pointers, so that a high index costs eight bytes per slot below it.
    if (index >= memo_.size()) memo_.resize(size_t(index) + 1);
    memo_[index] = std::make_unique<PickleValue>(stack_.back());
    return Status::success();
}

Status PickleVM::memoGet(uint64_t index) {
    if (index >= memo_.size() || !memo_[index]) return fail("memo index");
    return pushCopy(*memo_[index]);
}

Status PickleVM::setItems(std::vector<PickleValue> kv, PickleValue& dict) {
    if (kv.size() % 2 != 0) return fail("odd dict");
    for (size_t i = 0; i < kv.size(); i += 2)
        if (kv[i].kind != Kind::String) return reject("non-string dict key");
    dict.entries.reserve(dict.entries.size() + kv.size() / 2);
    for (size_t i = 0; i < kv.size(); i += 2) {
        Status s = adopt(dict, kv[i + 1]);
        if (!s.ok()) return s;
        dict.textBytes += kv[i].str.size();
        dict.entries.emplace_back(std::move(kv[i].str), std::move(kv[i + 1]));
    }
    return Status::success();
}

Status PickleVM::reduce() {
    if (available() < 2) return fail("reduce underflow");
    PickleValue args = std::move(stack_.back());
    stack_.pop_back();
    PickleValue callable = std::move(stack_.back());
    stack_.pop_back();
    if (args.kind != Kind::List) return reject("reduce args not a tuple");
    if (callable.kind != Kind::Global) return reject("REDUCE on non-global");

    if (isGlobal(callable, "_codecs", "encode")) {
        if (args.items.empty() || args.items[0].kind != Kind::Bytes)
            return fail("_codecs.encode args");
        return push(std::move(args.items[0]));
    }
    if (isGlobal(callable, "collections", "OrderedDict")) {
        // The state dict itself; its items follow with SETITEMS.
        if (!args.items.empty()) return reject("OrderedDict with arguments");
        return pushLeaf(Kind::Dict);
    }
    if (isGlobal(callable, "torch._utils", "_rebuild_tensor_v2")) {
        // (storage, storage offset, size, stride, requires_grad, backward hooks[, metadata])
        if (args.items.size() < 4) return fail("_rebuild_tensor_v2 args");
        std::vector<PickleValue>& a = args.items;
        if (a[0].kind != Kind::Storage || a[1].kind != Kind::Int || a[2].kind != Kind::List ||
            a[3].kind != Kind::List)
            return fail("bad tensor args");
        Status s = charge(1);
        if (!s.ok()) return s;
        PickleValue t;
        t.kind = Kind::Tensor;
        t.items.reserve(4);
        for (int i : {0, 2, 1, 3}) {
            s = adopt(t, a[size_t(i)]);
            if (!s.ok()) return s;
            t.items.push_back(std::move(a[size_t(i)]));
        }
        return push(std::move(t));
    }
    return reject("REDUCE on foreign object");
}

Status PickleVM::newObj() {
    if (available() < 2) return fail("newobj underflow");
    PickleValue args = std::move(stack_.back());
    stack_.pop_back();
    PickleValue cls = std::move(stack_.back());
    stack_.pop_back();
    if (args.kind != Kind::List) return reject("newobj args not a tuple");
    if (cls.kind != Kind::Global) return reject("NEWOBJ on non-global");
    if (cls.str != "torch") return reject("NEWOBJ on foreign class");
    if (args.items.size() < 2 || args.items[0].kind != Kind::String ||
        args.items[1].kind != Kind::Int)
        return fail("bad storage args");
    Status s = pushLeaf(Kind::Storage);
    if (!s.ok()) return s;
    PickleValue& st = stack_.back();
    st.str = std::move(args.items[0].str);
    st.intValue = args.items[1].intValue;
    st.name = std::move(cls.name);
    st.textBytes = st.str.size() + st.name.size();
    return Status::success();
}

// torch.save names each storage by a persistent id, the tuple
// ("storage", <storage class of module torch>, key, location, element count); any other id
// could stand for an arbitrary object.
Status PickleVM::persistentId() {
    if (available() < 1) return fail("persistent id underflow");
    PickleValue pid = std::move(stack_.back());
    stack_.pop_back();
    const std::vector<PickleValue>& f = pid.items;
    if (pid.kind != Kind::List || f.size() != 5 || f[0].kind != Kind::String ||
        f[0].str != "storage" || f[1].kind != Kind::Global || f[1].str != "torch" ||
        f[2].kind != Kind::String || f[3].kind != Kind::String || f[4].kind != Kind::Int)
        return reject("persistent id (arbitrary python object)");
    Status s = pushLeaf(Kind::Storage);
    if (!s.ok()) return s;
    PickleValue& st = stack_.back();
    st.str = std::move(pid.items[2].str);
    st.name = std::move(pid.items[1].name);
    st.intValue = pid.items[4].intValue;
    st.textBytes = st.str.size() + st.name.size();
    return Status::success();
}

Status PickleVM::run() {
    if (size_ == 0) return fail("unterminated pickle");
    while (true) {
        if (pos_ >= size_) return fail("unterminated pickle");
        const uint8_t op = data_[pos_++];
        if (op == STOP) return Status::success();
        Status s = step(op);
        if (!s.ok()) return s;
    }
}

Status PickleVM::step(uint8_t op) {
    switch (op) {
        case MARK:
            marks_.push_back(stack_.size());
            return Status::success();
        case EMPTY_TUPLE:
        case EMPTY_LIST:
            return pushLeaf(Kind::List);
        case EMPTY_DICT:
            return pushLeaf(Kind::Dict);
        case NONE:
            return pushLeaf(Kind::None);
        case POP:
            if (available() > 0) {
                stack_.pop_back();
            } else if (!marks_.empty() && marks_.back() == stack_.size()) {
                marks_.pop_back();  // a mark with nothing above it goes itself
            } else {
                return fail("pop underflow");
            }
            return Status::success();
        case DUP:
            if (available() < 1) return fail("dup underflow");
            return pushCopy(stack_.back());
        case BINBYTES:
            return pushText(Kind::Bytes, 4, "truncated bytes", "bytes too long");
        case BINBYTES8:
            return pushText(Kind::Bytes, 8, "truncated bytes", "bytes too long");
        case BINUNICODE:
            return pushText(Kind::String, 4, "truncated unicode", "unicode too long");
        case SHORT_BINUNICODE:
            return pushText(Kind::String, 1, "truncated unicode", "unicode too long");
        case BINUNICODE8:
            return pushText(Kind::String, 8, "truncated unicode", "unicode too long");
        case BINFLOAT: {
            if (!have(8)) return fail("truncated float");
            uint64_t bits = 0;
            for (int i = 0; i < 8; ++i) bits = (bits << 8) | data_[pos_ + uint64_t(i)];
            pos_ += 8;
            Status s = pushLeaf(Kind::Float);
            if (s.ok()) std::memcpy(&stack_.back().floatValue, &bits, 8);
            return s;
        }
        case BININT:
        case BININT1:
        case BININT2: {
            const unsigned n = op == BININT ? 4 : op == BININT1 ? 1 : 2;
            if (!have(n)) return fail("truncated int");
            const uint64_t raw = readLE(n);
            Status s = pushLeaf(Kind::Int);
            if (s.ok())
                stack_.back().intValue =
                    op == BININT ? int64_t(int32_t(uint32_t(raw))) : int64_t(raw);
            return s;
        }
        case LONG: {
            // Protocol 0: decimal digits, 'L', newline.
            if (!have(1)) return fail("bad LONG");
            const void* l = std::memchr(data_ + pos_, 'L', size_t(size_ - pos_));
            if (!l) return fail("bad LONG");
            const uint64_t end = uint64_t(static_cast<const uint8_t*>(l) - data_);
            if (end + 1 >= size_ || data_[end + 1] != '\n') return fail("bad LONG");
            uint64_t v = 0;
            for (uint64_t i = pos_; i < end; ++i) {
                const uint8_t c = data_[i];
                if (c < '0' || c > '9' || v > (uint64_t(INT64_MAX) - (c - '0')) / 10)
                    return fail("bad LONG digits");
                v = v * 10 + (c - '0');
            }
            pos_ = end + 2;
            Status s = pushLeaf(Kind::Int);
            if (s.ok()) stack_.back().intValue = int64_t(v);
            return s;
        }
        case LONG1:
        case LONG4: {
            const unsigned lb = op == LONG1 ? 1 : 4;
            const char* truncated = op == LONG1 ? "truncated int" : "truncated LONG4";
            if (!have(lb)) return fail(truncated);
            const uint64_t raw = readLE(lb);
            if (op == LONG4 && int32_t(uint32_t(raw)) < 0) return fail("bad LONG4 length");
            if (!have(raw)) return fail(truncated);
            if (raw > 8) return reject("integer wider than 64 bits");
            const int64_t v = signedLE(data_ + pos_, raw);
            pos_ += raw;
            Status s = pushLeaf(Kind::Int);
            if (s.ok()) stack_.back().intValue = v;
            return s;
        }
        case NEWTRUE:
        case NEWFALSE: {
            Status s = pushLeaf(Kind::Int);
            if (s.ok()) stack_.back().intValue = op == NEWTRUE ? 1 : 0;
            return s;
        }
        case PERSID:
            return reject("persistent id (arbitrary python object)");
        case BINPERSID:
            return persistentId();
        case REDUCE:
            return reduce();
        case NEWOBJ:
            return newObj();
        case BUILD: {
            if (available() < 2) return fail("build underflow");
            stack_.pop_back();  // the state, discarded (an OrderedDict's _metadata and the like)
            const Kind k = stack_.back().kind;
            if (k != Kind::Storage && k != Kind::Tensor && k != Kind::Dict)
                return reject("BUILD on unsupported object");
            return Status::success();
        }
        case GLOBAL: {
            const uint8_t* p = data_ + pos_;
            const uint8_t* end = data_ + size_;
            const uint8_t* nl1 = static_cast<const uint8_t*>(std::memchr(p, '\n', size_t(end - p)));
            if (!nl1) return fail("bad GLOBAL");
            const uint8_t* nl2 =
                static_cast<const uint8_t*>(std::memchr(nl1 + 1, '\n', size_t(end - nl1 - 1)));
            if (!nl2) return fail("bad GLOBAL");
            Status s = pushLeaf(Kind::Global);
            if (!s.ok()) return s;
            stack_.back().str.assign(reinterpret_cast<const char*>(p), size_t(nl1 - p));
            stack_.back().name.assign(reinterpret_cast<const char*>(nl1 + 1),
                                      size_t(nl2 - nl1 - 1));
            stack_.back().textBytes = uint64_t(nl2 - p - 1);
            pos_ = uint64_t(nl2 + 1 - data_);
            return Status::success();
        }
        case STACK_GLOBAL: {
            if (available() < 2 || stack_.back().kind != Kind::String ||
                stack_[stack_.size() - 2].kind != Kind::String)
                return fail("bad STACK_GLOBAL");
            PickleValue name = std::move(stack_.back());
            stack_.pop_back();
            PickleValue& g = stack_.back();
            g.kind = Kind::Global;
            g.textBytes += name.str.size();
            g.name = std::move(name.str);
            return Status::success();
        }
        case DICT: {
            std::vector<PickleValue> kv = collectMark();
            Status s = charge(1);
            if (!s.ok()) return s;
            PickleValue d;
            d.kind = Kind::Dict;
            s = setItems(std::move(kv), d);
            if (!s.ok()) return s;
            return push(std::move(d));
        }
        case SETITEM: {
            if (available() < 3) return fail("setitem underflow");
            if (stack_[stack_.size() - 3].kind != Kind::Dict) return fail("setitem on non-dict");
            std::vector<PickleValue> kv;
            kv.reserve(2);
            kv.push_back(std::move(stack_[stack_.size() - 2]));
            kv.push_back(std::move(stack_.back()));
            stack_.resize(stack_.size() - 2);
            return setItems(std::move(kv), stack_.back());
        }
        case SETITEMS: {
            std::vector<PickleValue> kv = collectMark();
            if (available() < 1 || stack_.back().kind != Kind::Dict)
                return fail("setitems on non-dict");
            return setItems(std::move(kv), stack_.back());
        }
        case APPEND: {
            if (available() < 2) return fail("append underflow");
            PickleValue v = std::move(stack_.back());
            stack_.pop_back();
            PickleValue& list = stack_.back();
            Status s = adopt(list, v);
            if (!s.ok()) return s;
            list.items.push_back(std::move(v));
            return Status::success();
        }
        case APPENDS: {
            std::vector<PickleValue> values = collectMark();
            if (available() < 1 || stack_.back().kind != Kind::List)
                return fail("appends on non-list");
            PickleValue& list = stack_.back();
            for (PickleValue& v : values) {
                Status s = adopt(list, v);
                if (!s.ok()) return s;
                list.items.push_back(std::move(v));
            }
            return Status::success();
        }
        case LIST:
        case TUPLE:
            return pushList(collectMark());
        case TUPLE1:
        case TUPLE2:
        case TUPLE3: {
            const size_t n = size_t(op - TUPLE1 + 1);
            if (available() < n) return fail("tuple stack underflow");
            std::vector<PickleValue> items;
            items.reserve(n);
            for (size_t i = stack_.size() - n; i < stack_.size(); ++i)
                items.push_back(std::move(stack_[i]));
            stack_.resize(stack_.size() - n);
            return pushList(std::move(items));
        }
        case BINPUT:
            if (!have(1)) return fail("truncated BINPUT");
            return memoPut(readLE(1));
        case LONG_BINPUT:
            if (!have(4)) return fail("truncated LONG_BINPUT");
            return memoPut(readLE(4));
        case MEMOIZE:
            if (available() < 1) return fail("memoize underflow");
            return memoPut(memo_.size());
        case BINGET:
            if (!have(1)) return fail("truncated BINGET");
            return memoGet(readLE(1));
        case LONG_BINGET:
            if (!have(4)) return fail("truncated LONG_BINGET");
            return memoGet(readLE(4));
        case PROTO:
            if (!have(1)) return fail("truncated proto");
            ++pos_;
            return Status::success();
        case FRAME:
            if (!have(8)) return fail("truncated frame");
            pos_ += 8;
            return Status::success();
        default:
            return reject("unknown pickle opcode");
    }
}

}  // namespace qor
