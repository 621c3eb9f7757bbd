#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace quillora::test {

// The text of the std::runtime_error that `action` throws; empty when it
// throws nothing. Engines that fail with upper-case codes are checked this way.
inline std::string errorCodeOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return {};
}

}  // namespace quillora::test
