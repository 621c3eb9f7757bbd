#pragma once

// The tag of every editor worker request and result: which song, which
// editing session, which project revision and which request. A result whose
// song or session differs from the current one is stale.

#include <cstdint>
#include <string>

namespace quillora::edit {

struct TaskContext {
    std::string songKey;
    std::uint64_t epoch = 0;
    std::uint64_t revision = 0;
    std::uint64_t task = 0;

    friend bool operator==(const TaskContext&, const TaskContext&) = default;
};

}  // namespace quillora::edit
