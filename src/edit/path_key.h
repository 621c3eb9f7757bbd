#pragma once

// Stems keys come from files and host reports; before one is joined into a
// path it must name exactly one entry inside the folder it is joined to.

#include <string_view>

namespace quillora::edit {

// False for an empty key, "." or "..", or one holding '/', '\\' or NUL.
bool isSafePathKey(std::string_view key) noexcept;

}  // namespace quillora::edit
