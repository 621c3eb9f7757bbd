// Holds the update lock file named by its first argument until it is killed;
// prints "locked" once it holds it, "busy" when another process does. A
// second argument becomes the application name written into the lock (the
// product's name differs from its executable's).
#include <QCoreApplication>
#include <QLockFile>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2 && argc != 3)
        return 2;
    if (argc == 3)
        QCoreApplication::setApplicationName(QString::fromLocal8Bit(argv[2]));
    QLockFile lock(QString::fromLocal8Bit(argv[1]));
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0)) {
        std::puts("busy");
        return 1;
    }
    std::puts("locked");
    std::fflush(stdout);
    for (;;)
        pause();
}
