#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <vector>

namespace quillora::test {

// A private ALSA configuration for tests: PCMs over the `file` and `null`
// plugins in <temp>/.asoundrc, so real ALSA code plays into raw files and
// captures from prepared raw files without a sound card. Samples are raw
// native float32, interleaved as the stream negotiated them (a capture PCM
// over `null` opens as 48000 Hz stereo). ALSA reads its configuration once per
// process: add the devices and call install() before the first ALSA call.
class AlsaFixture {
public:
    AlsaFixture();

    bool isValid() const { return m_dir.isValid(); }
    QString folder() const { return m_dir.path(); }

    // A playback PCM whose played samples (as the client wrote them) are
    // appended to the returned file. An empty description lists the device
    // without a name. A non-zero `rate` is the device's own rate: other rates
    // are converted to it behind the file.
    QString addOutput(const QString& name, const QString& description, unsigned rate = 0);
    // A capture PCM that delivers `samples` (written to a file now). What it
    // delivers after their end is stale data (silence on a device with a fixed
    // channel count): prepare more than a test reads.
    // A non-zero `rate` or `channels` makes that the device's only rate or
    // channel count (as a sound card's own format would be); otherwise it
    // opens as 48000 Hz stereo. Returns the raw file's path.
    QString addInput(const QString& name, const QString& description, const std::vector<float>& samples,
                     unsigned rate = 0, unsigned channels = 0);

    // A PCM of any definition: `body` is the inside of its block; a non-empty
    // description adds a hint that lists it.
    void addPcm(const QString& name, const QByteArray& body, const QString& description);

    // Writes .asoundrc and points HOME at the folder. False when it cannot.
    bool install();

    // Reads a raw float32 file (empty when missing).
    static std::vector<float> readSamples(const QString& path);

private:
    QByteArray fixedRate(const QByteArray& name, unsigned rate);

    QTemporaryDir m_dir;
    QByteArray m_config;
};

}  // namespace quillora::test
