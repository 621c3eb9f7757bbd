#include "alsa_fixture.h"

#include <QFile>

#include <cstring>

namespace quillora::test {
namespace {

QByteArray quoted(const QString& text)
{
    QByteArray bytes = text.toUtf8();
    bytes.replace('\\', "\\\\").replace('"', "\\\"");
    return '"' + bytes + '"';
}

// ALSA gives a direction only to a sound card's own PCMs; these are listed as both.
QByteArray hint(const QString& description)
{
    QByteArray text = "  hint {\n    show on\n";
    if (!description.isEmpty())
        text += "    description " + quoted(description) + "\n";
    return text + "  }\n";
}

}  // namespace

AlsaFixture::AlsaFixture() = default;

QString AlsaFixture::addOutput(const QString& name, const QString& description)
{
    const QString path = m_dir.filePath(name + QStringLiteral(".out.raw"));
    m_config += "pcm." + name.toUtf8() + " {\n  type file\n  slave.pcm \"null\"\n  file " + quoted(path)
              + "\n  format \"raw\"\n" + hint(description) + "}\n";
    return path;
}

QString AlsaFixture::addInput(const QString& name, const QString& description, const std::vector<float>& samples)
{
    const QString path = m_dir.filePath(name + QStringLiteral(".in.raw"));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(reinterpret_cast<const char*>(samples.data()), qint64(samples.size() * sizeof(float)));
    m_config += "pcm." + name.toUtf8() + " {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n  infile "
              + quoted(path) + "\n  format \"raw\"\n" + hint(description) + "}\n";
    return path;
}

bool AlsaFixture::install()
{
    if (!m_dir.isValid())
        return false;
    QFile file(m_dir.filePath(QStringLiteral(".asoundrc")));
    if (!file.open(QIODevice::WriteOnly) || file.write(m_config) != m_config.size())
        return false;
    file.close();
    return qputenv("HOME", QFile::encodeName(m_dir.path()));
}

std::vector<float> AlsaFixture::readSamples(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    std::vector<float> samples(std::size_t(bytes.size()) / sizeof(float));
    std::memcpy(samples.data(), bytes.constData(), samples.size() * sizeof(float));
    return samples;
}

}  // namespace quillora::test
