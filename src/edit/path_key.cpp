/*
 * Judges a key by its text alone, without touching any file.
 */
#include "edit/path_key.h"

namespace quillora::edit {

bool isSafePathKey(std::string_view key) noexcept
{
    if (key.empty() || key == "." || key == "..")
        return false;
    // The explicit length of 3 keeps the NUL byte in the set of rejected characters.
    return key.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace quillora::edit
