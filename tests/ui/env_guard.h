// Sets or removes environment variables for one scope and puts them back afterwards.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace ui_test {

// What the host writes to standard error once, when it opens a window with DISPLAY unset.
inline const std::string kHeadlessNotice =
    "qel-ui: no display (DISPLAY is not set): running headless until the app ends; "
    "QEL_UI_EXIT_AFTER=N stops it after N frames, QEL_UI_DUMP=1 writes frames to "
    "/tmp/qel-ui-frame-NNN.ppm\n";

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
