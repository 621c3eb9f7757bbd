#pragma once

// Stems, stages and file reads for the offline mix tests.

#include "mix/mix_project.h"
#include "wavio/wav_io.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace quillora::test {

// Interleaved stereo noise in -amplitude..amplitude, the same for a seed.
inline std::vector<float> stereoNoise(std::size_t frames, std::uint32_t seed, float amplitude)
{
    std::vector<float> out(2 * frames);
    for (float& s : out) {
        seed = seed * 1664525u + 1013904223u;
        s = amplitude * (float(seed >> 8) / 16777216.0f - 0.5f) * 2.0f;
    }
    return out;
}

// Stereo sawtooth whose samples are multiples of 1/512 (exact in float and
// on every machine); the right channel is half the left.
inline std::vector<float> exactSawtooth(std::size_t frames, std::size_t step, std::size_t period)
{
    std::vector<float> out(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const float value = float(long((i * step) % period) - long(period / 2)) / 512.0f;
        out[2 * i] = value;
        out[2 * i + 1] = 0.5f * value;
    }
    return out;
}

// An enabled, active pitch-engine stage (kind 5).
inline mix::StageParams pitchEngineStage(bool correcting, std::int32_t tempoPercent = 100)
{
    mix::StageParams stage;
    stage.kind = mix::kPitchStage;
    stage.enabled = true;
    stage.active = true;
    stage.pitch.enabled = correcting;
    stage.pitch.strength = 80;
    stage.pitch.tempoPercent = tempoPercent;
    return stage;
}

// An enabled, active reverb stage (kind 1).
inline mix::StageParams reverbStage(float wet, float decaySeconds = 1.5f, float predelayMs = 20.0f)
{
    mix::StageParams stage;
    stage.kind = mix::kReverbStage;
    stage.enabled = true;
    stage.active = true;
    stage.reverbWet = wet;
    stage.reverbDecay = decaySeconds;
    stage.reverbPredelay = predelayMs;
    return stage;
}

// An enabled, active pitch-correct stage (kind 0).
inline mix::StageParams pitchCorrectStage(float strength)
{
    mix::StageParams stage;
    stage.kind = mix::kPitchCorrectStage;
    stage.enabled = true;
    stage.active = true;
    stage.strength = strength;
    return stage;
}

// Every frame of a stereo float32 / PCM16 file at `rate`; throws the reader's codes.
inline std::vector<float> readStereoFrames(const std::filesystem::path& path, std::uint32_t rate)
{
    const edit::WavReader reader(path, rate);
    std::vector<float> out(2 * reader.frames);
    reader.read(0, reader.frames, out.data());
    return out;
}

// The file's bytes; empty when it cannot be read.
inline QByteArray fileBytes(const std::filesystem::path& path)
{
    QFile file(QString::fromStdString(path.string()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace quillora::test
