/*
 * Builds an ALSA configuration as text in memory, one `pcm.<name>` block per device, and writes it
 * as .asoundrc in a temporary folder. addOutput and addInput each end in a `file` PCM over `null`,
 * optionally chained through a rate-fixing `plug` block and, for input, a channel-fixing `multi`
 * block; addPcm appends any block as given. Blocks pile up in m_config in call order, so a helper
 * block is always written before the PCM that names it. Nothing reaches disk until install()
 * writes the text and points HOME at the folder; readSamples turns a raw file back into floats.
 */
#include "alsa_fixture.h"

#include <QFile>

#include <cstring>

namespace quillora::test {
namespace {

// Backslashes are escaped before quotes, so the backslash added in front of a quote is not doubled
// again: a"b becomes "a\"b".
QByteArray quoted(const QString& text)
{
    QByteArray bytes = text.toUtf8();
    bytes.replace('\\', "\\\\").replace('"', "\\\"");
    return '"' + bytes + '"';
}

// ALSA gives a direction only to a sound card's own PCMs; these are listed as both.
QByteArray hint(const QString& description)
{
    // `show on` is always written; the description line is left out when empty, which lists the
    // device without a name.
    QByteArray text = "  hint {\n    show on\n";
    if (!description.isEmpty())
        text += "    description " + quoted(description) + "\n";
    return text + "  }\n";
}

// The body must end with a newline, since the closing brace follows it directly.
QByteArray block(const QByteArray& name, const QByteArray& body)
{
    return "pcm." + name + " {\n" + body + "}\n";
}

}  // namespace

AlsaFixture::AlsaFixture() = default;

// A `plug` with a slave rate: a client that refuses resampling sees only that
// rate, any other client is converted to it.
QByteArray AlsaFixture::fixedRate(const QByteArray& name, unsigned rate)
{
    // For name "mic" and rate 44100 this appends `pcm.quillora_rate_mic` with a null slave at
    // 44100 and returns that name for the caller to use as its own slave.
    const QByteArray rated = "quillora_rate_" + name;
    m_config += block(rated, "  type plug\n  slave {\n    pcm \"null\"\n    rate " + QByteArray::number(rate) + "\n  }\n");
    return rated;
}

QString AlsaFixture::addOutput(const QString& name, const QString& description, unsigned rate)
{
    // Each output gets its own file in the temporary folder, named <name>.out.raw.
    const QString path = m_dir.filePath(name + QStringLiteral(".out.raw"));
    // A rate of 0 puts the file plugin directly on `null`, with no plug in between.
    const QByteArray slave = rate != 0 ? fixedRate(name.toUtf8(), rate) : QByteArray("null");
    m_config += block(name.toUtf8(), "  type file\n  slave.pcm \"" + slave + "\"\n  file " + quoted(path)
                                        + "\n  format \"raw\"\n" + hint(description));
    return path;
}

QString AlsaFixture::addInput(const QString& name, const QString& description, const std::vector<float>& samples,
                              unsigned rate, unsigned channels)
{
    const QString path = m_dir.filePath(name + QStringLiteral(".in.raw"));
    // A failed open writes nothing; the block is still added and the path still returned.
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(reinterpret_cast<const char*>(samples.data()), qint64(samples.size() * sizeof(float)));

    // The file plugin reads the samples; the format limits sit below it (it
    // offers what its slave offers): `multi` offers exactly its bindings.
    const QByteArray id = name.toUtf8();
    QByteArray slave = rate != 0 ? fixedRate(id, rate) : QByteArray("null");
    // Channel c of the multi block is bound to slave channel c: channels 2 gives bindings 0→0 and
    // 1→1, and the file PCM is then chained over the multi block.
    if (channels != 0) {
        const QByteArray bound = "quillora_channels_" + id;
        QByteArray bindings;
        for (unsigned c = 0; c < channels; ++c)
            bindings += "    " + QByteArray::number(c) + " { slave a channel " + QByteArray::number(c) + " }\n";
        m_config += block(bound, "  type multi\n  slaves.a {\n    pcm \"" + slave + "\"\n    channels "
                                     + QByteArray::number(channels) + "\n  }\n  bindings {\n" + bindings + "  }\n");
        slave = bound;
    }
    // Captured data comes from `infile`; the plugin's own output goes to /dev/null.
    m_config += block(id, "  type file\n  slave.pcm \"" + slave + "\"\n  file \"/dev/null\"\n  infile " + quoted(path)
                              + "\n  format \"raw\"\n" + hint(description));
    return path;
}

void AlsaFixture::addPcm(const QString& name, const QByteArray& body, const QString& description)
{
    // Unlike addOutput and addInput, the hint is added only for a non-empty description, so an
    // unnamed addPcm device is not listed.
    m_config += block(name.toUtf8(), body + (description.isEmpty() ? QByteArray() : hint(description)));
}

bool AlsaFixture::install()
{
    // No folder to write into if the temporary directory could not be created.
    if (!m_dir.isValid())
        return false;
    QFile file(m_dir.filePath(QStringLiteral(".asoundrc")));
    // A short write counts as a failure, as does a failed open.
    if (!file.open(QIODevice::WriteOnly) || file.write(m_config) != m_config.size())
        return false;
    // Closed before HOME changes so that the whole file is on disk before ALSA reads ~/.asoundrc.
    file.close();
    return qputenv("HOME", QFile::encodeName(m_dir.path()));
}

std::vector<float> AlsaFixture::readSamples(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    // Trailing bytes that do not make a whole float are dropped: 10 bytes give 2 samples.
    std::vector<float> samples(std::size_t(bytes.size()) / sizeof(float));
    std::memcpy(samples.data(), bytes.constData(), samples.size() * sizeof(float));
    return samples;
}

}  // namespace quillora::test
