// Start-up to the first window shown, and the memory in use then: the
// application's own start (storage preparation, main window, show) beside a
// bare QMainWindow, each in a fresh process on the offscreen platform with a
// private home folder that an earlier start has already filled. Five pairs,
// run back to back; the figure is the median ratio.
//
// The program runs itself as the child: "--child quillora", "--child bare" or
// "--child label" prints the monotonic time of the first paint and the peak
// resident memory.
#include "app/interactive.h"
#include "bench_timing.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::int64_t monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

long peakResidentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

// Reports the first paint of any widget (the window's first frame) and ends
// the process there.
class FirstPaint : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            std::printf("%lld %ld\n", static_cast<long long>(monotonicNs()), peakResidentKb());
            std::fflush(stdout);
            ::_exit(0);
        }
        return false;
    }
};

int child(int argc, char** argv, const std::string& kind)
{
    QApplication app(argc, argv);
    FirstPaint watcher;
    app.installEventFilter(&watcher);
    if (kind != "quillora") {
        QMainWindow window;
        // The same bare window showing one line of Chinese text: what the
        // font database and the CJK font alone add.
        if (kind == "label") {
            // The offscreen platform warns about size hints it cannot pass on.
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
            window.setCentralWidget(new QLabel(QStringLiteral("伴唱工作台 · 歌曲制作 · 智能修音 · 设置")));
        }
        window.show();
        return QApplication::exec();
    }
    QCoreApplication::setOrganizationName(QStringLiteral("Quillora"));
    QCoreApplication::setApplicationName(QStringLiteral("Quillora"));
    quillora::app::StartHooks hooks;
    hooks.loadConfig = [] {
        // No network on a benchmark machine.
        quillora::desktop::RuntimeConfig config = quillora::desktop::RuntimeConfig::load();
        config.announcementServer = QUrl();
        config.onlineChecks = false;
        return config;
    };
    return quillora::app::startDesktop({}, hooks);
}

struct Sample {
    double seconds = -1.0;
    long kb = 0;
};

Sample spawn(const char* self, const char* kind)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return {};
    const std::int64_t start = monotonicNs();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::close(pipeFds[0]);
        ::execl(self, self, "--child", kind, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    char text[128] = {};
    std::size_t used = 0;
    for (ssize_t n; used + 1 < sizeof text && (n = ::read(pipeFds[0], text + used, sizeof text - 1 - used)) > 0;)
        used += static_cast<std::size_t>(n);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    long long shown = 0;
    long kb = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || std::sscanf(text, "%lld %ld", &shown, &kb) != 2)
        return {};
    return {static_cast<double>(shown - start) / 1e9, kb};
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0)
        return child(argc, argv, argv[2]);

    using namespace quillora::bench;
    char pattern[] = "/tmp/quillora-bench-start-XXXXXX";
    const char* home = ::mkdtemp(pattern);
    if (!home)
        return 1;
    const std::string folder = home;
    for (const char* sub : {"data", "config", "cache", "runtime"})
        ::mkdir((folder + "/" + sub).c_str(), 0700);
    ::setenv("HOME", home, 1);
    ::setenv("XDG_DATA_HOME", (folder + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (folder + "/cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (folder + "/runtime").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    std::printf("start-up to the first window shown (offscreen, warm home), %d pairs\n", kPairs);
    // The first start fills the home folder (layout, settings, cached images).
    const Sample fresh = spawn(argv[0], "quillora");
    spawn(argv[0], "bare");
    if (fresh.seconds < 0) {
        std::printf("  the application did not start\n");
        return 1;
    }
    std::printf("  first start on an empty home: %.1f ms, %ld KiB\n", fresh.seconds * 1000, fresh.kb);
    std::vector<double> time;
    std::vector<double> memory;
    std::vector<double> labelTime;
    std::vector<double> labelMemory;
    for (int round = 0; round < kPairs; ++round) {
        const Sample bare = spawn(argv[0], "bare");
        const Sample app = spawn(argv[0], "quillora");
        const Sample label = spawn(argv[0], "label");
        if (bare.seconds < 0 || app.seconds < 0 || label.seconds < 0) {
            std::printf("  a start failed\n");
            return 1;
        }
        std::printf("  round %d: quillora %.1f ms %ld KiB, bare QMainWindow %.1f ms %ld KiB,"
                    " with one Chinese label %.1f ms %ld KiB\n",
                    round + 1, app.seconds * 1000, app.kb, bare.seconds * 1000, bare.kb, label.seconds * 1000,
                    label.kb);
        time.push_back(app.seconds / bare.seconds);
        memory.push_back(static_cast<double>(app.kb) / static_cast<double>(bare.kb));
        labelTime.push_back(label.seconds / bare.seconds);
        labelMemory.push_back(static_cast<double>(label.kb) / static_cast<double>(bare.kb));
    }
    std::printf("  time vs bare QMainWindow:   %.2f x (goal <= 1.5)\n", median(time));
    std::printf("  memory vs bare QMainWindow: %.2f x (goal <= 1.5)\n", median(memory));
    std::printf("  the bare window with one Chinese label: %.2f x in time, %.2f x in memory\n", median(labelTime),
                median(labelMemory));
    std::system(("rm -rf " + folder).c_str());
    return 0;
}
