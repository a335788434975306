// A small GGUF file writer for the tests: header, typed metadata, tensor records and a data
// section aligned to 32 bytes. Raw helpers let tests write damaged files byte by byte.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace gguftest {

class Bytes {
  public:
    std::vector<uint8_t> b;
    Bytes& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Bytes& u16(uint16_t v) { return le(v, 2); }
    Bytes& u32(uint32_t v) { return le(v, 4); }
    Bytes& u64(uint64_t v) { return le(v, 8); }
    Bytes& f32(float v) {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        return u32(u);
    }
    Bytes& f64(double v) {
        uint64_t u;
        std::memcpy(&u, &v, 8);
        return u64(u);
    }
    Bytes& str(const std::string& s) {
        u64(s.size());
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Bytes& raw(const std::vector<uint8_t>& v) {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }

  private:
    Bytes& le(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
};

class Builder {
  public:
    uint32_t version = 3;

    // A pair whose value bytes (after the type) are given as they are.
    Builder& meta(const std::string& key, uint32_t type, const Bytes& value) {
        meta_.str(key).u32(type).raw(value.b);
        ++pairs_;
        return *this;
    }
    Builder& u32(const std::string& k, uint32_t v) { return meta(k, 4, Bytes().u32(v)); }
    Builder& f32(const std::string& k, float v) { return meta(k, 6, Bytes().f32(v)); }
    Builder& str(const std::string& k, const std::string& v) { return meta(k, 8, Bytes().str(v)); }
    Builder& strs(const std::string& k, const std::vector<std::string>& v) {
        Bytes x;
        x.u32(8).u64(v.size());
        for (const std::string& s : v) x.str(s);
        return meta(k, 9, x);
    }
    Builder& f32s(const std::string& k, const std::vector<float>& v) {
        Bytes x;
        x.u32(6).u64(v.size());
        for (float f : v) x.f32(f);
        return meta(k, 9, x);
    }
    Builder& i32s(const std::string& k, const std::vector<int32_t>& v) {
        Bytes x;
        x.u32(5).u64(v.size());
        for (int32_t i : v) x.u32(uint32_t(i));
        return meta(k, 9, x);
    }
    Builder& u32s(const std::string& k, const std::vector<uint32_t>& v) {
        Bytes x;
        x.u32(4).u64(v.size());
        for (uint32_t i : v) x.u32(i);
        return meta(k, 9, x);
    }

    // A tensor; its bytes go to the next multiple of 32 in the data section.
    Builder& tensor(const std::string& name, uint32_t type, std::vector<uint64_t> dims,
                    const std::vector<uint8_t>& bytes) {
        while (data_.size() % 32) data_.push_back(0);
        tensors_.str(name).u32(uint32_t(dims.size()));
        for (uint64_t d : dims) tensors_.u64(d);
        tensors_.u32(type).u64(data_.size());
        data_.insert(data_.end(), bytes.begin(), bytes.end());
        ++count_;
        return *this;
    }

    std::vector<uint8_t> build() const {
        Bytes out;
        out.u32(0x46554747).u32(version).u64(count_).u64(pairs_);
        out.raw(meta_.b).raw(tensors_.b);
        while (out.b.size() % 32) out.u8(0);
        out.raw(data_);
        return out.b;
    }

  private:
    Bytes meta_, tensors_;
    std::vector<uint8_t> data_;
    uint64_t pairs_ = 0, count_ = 0;
};

}  // namespace gguftest
