// Sets or removes environment variables for one scope and puts them back afterwards.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace ui_test {

class EnvGuard {
  public:
    EnvGuard() = default;
    EnvGuard(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
        for (const auto& [k, v] : vars) set(k, v);
    }
    ~EnvGuard() {
        for (const auto& [k, v] : saved_) {
            if (v)
                setenv(k.c_str(), v->c_str(), 1);
            else
                unsetenv(k.c_str());
        }
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    void set(const std::string& k, const std::optional<std::string>& v) {
        if (!saved_.count(k)) {
            const char* old = std::getenv(k.c_str());
            saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (v)
            setenv(k.c_str(), v->c_str(), 1);
        else
            unsetenv(k.c_str());
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace ui_test
