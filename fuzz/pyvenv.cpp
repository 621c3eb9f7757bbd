// pyvenv.cfg of a runtime's virtual environments: the "home" reader, and the
// rewrite, after which exactly the new home is read back.
#include "core/runtime_config.h"
#include "tasks/convert_diagnostics.h"

#include "fuzz_support.h"

using namespace quillora::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes = quillora::fuzz::bytesOf(data, size);
    (void)venvHome(bytes);
    const QString path = quillora::fuzz::writeScratch(QStringLiteral("venv/pyvenv.cfg"), bytes);
    const QString home = QStringLiteral("/opt/quillora/runtime/python/bin");
    if (!rewritePyvenvHome(path, home))
        return 0;
    QFile file(path);
    FUZZ_CHECK(file.open(QIODevice::ReadOnly));
    const QByteArray rewritten = file.readAll();
    FUZZ_CHECK(venvHome(rewritten) == home);
    // Every home line now names the new home.
    for (const QByteArray& line : rewritten.split('\n')) {
        const QString text = QString::fromUtf8(line);
        if (const auto value = pyvenvHomeValue(text))
            FUZZ_CHECK(*value == home);
    }
    return 0;
}
