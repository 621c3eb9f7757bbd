#pragma once

// Results that an engine's worker thread hands to a callback, collected for
// the test thread, with a generous wait for a count.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace quillora::test {

template <typename Result>
class WorkerResults {
public:
    // A callback that appends a copy; safe from any thread.
    std::function<void(const Result&)> callback()
    {
        return [this](const Result& result) { add(result); };
    }

    void add(const Result& result)
    {
        const std::lock_guard lock(m_mutex);
        m_results.push_back(result);
        m_changed.notify_all();
    }

    // True once at least `count` results arrived; false after `timeout`.
    bool waitFor(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_results.size() >= count; });
    }

    std::vector<Result> all() const
    {
        const std::lock_guard lock(m_mutex);
        return m_results;
    }

    std::size_t size() const
    {
        const std::lock_guard lock(m_mutex);
        return m_results.size();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Result> m_results;
};

}  // namespace quillora::test
