// Process entry: picks the role from the raw arguments before any
// application object exists. The studio pitch worker runs here on Qt Core
// alone; every other role is in the desktop module, loaded only for them, so
// that a worker does not wait for the widget libraries to load.
#include "app/desktop_roles.h"
#include "wavio/studio_pitch_worker.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

namespace {

// The folder of this executable, with its trailing slash; empty if unknown.
std::string executableFolder()
{
    std::string path(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size())
        return {};
    path.resize(static_cast<std::size_t>(length));
    return path.substr(0, path.rfind('/') + 1);
}

int runDesktop(int argc, char** argv)
{
    const std::string folder = executableFolder();
    if (folder.empty()) {
        std::fprintf(stderr, "quillora: cannot find the program folder\n");
        return 1;
    }
    const std::string module = folder + kDesktopModuleName;
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "quillora: %s\n", ::dlerror());
        return 1;
    }
    auto* entry = reinterpret_cast<int (*)(int, char**)>(::dlsym(handle, "quilloraDesktopMain"));
    if (!entry) {
        std::fprintf(stderr, "quillora: %s\n", ::dlerror());
        return 1;
    }
    // The module stays loaded until the process ends.
    return entry(argc, argv);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--studio-pitch-worker") == 0) {
        auto app = std::make_unique<QCoreApplication>(argc, argv);
        const int code = quillora::desktop::runStudioPitchWorker();
        app.reset();
        return code;
    }
    return runDesktop(argc, argv);
}
