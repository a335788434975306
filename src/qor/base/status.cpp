#include "qor/base/status.h"

namespace qor {

const char* Status::codeName() const {
    switch (code_) {
        case StatusCode::Ok:
            return "OK";
        case StatusCode::InvalidFormat:
            return "InvalidFormat";
        case StatusCode::Unsupported:
            return "Unsupported";
        case StatusCode::Corrupted:
            return "Corrupted";
        case StatusCode::IOError:
            return "IOError";
    }
    return "Unknown";
}

}  // namespace qor
