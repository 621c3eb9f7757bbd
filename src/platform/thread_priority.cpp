/*
 * Tries real-time FIFO scheduling for the calling thread and, when that is refused, lowers the
 * thread's own nice value instead.
 */
#include "platform/thread_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quillora::platform {

void raiseAudioThreadPriority() noexcept
{
    sched_param param{};
    param.sched_priority = 10;
    // On success the nice value is left alone.
    if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0)
        return;
    // Per-thread nice value; ignored when not permitted.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), -10);
}

}  // namespace quillora::platform
