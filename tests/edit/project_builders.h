#pragma once

// Small builders for edit projects in tests: clips by place and source range.

#include "edit/controller.h"
#include "edit/project.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace quillora::edit::test {

// A clip at `place` playing source [sourceStart, sourceEnd).
inline Clip clipAt(std::uint64_t id, std::uint64_t place, std::uint64_t sourceStart, std::uint64_t sourceEnd)
{
    Clip clip;
    clip.id = id;
    clip.place = place;
    clip.source_start = sourceStart;
    clip.source_end = sourceEnd;
    return clip;
}

// A valid header: timeline and both sources `frames` long at 48 kHz.
inline EditProject projectWith(std::uint64_t frames, std::vector<Clip> vocal, std::vector<Clip> instrumental,
                               std::uint64_t nextClipId = 100)
{
    EditProject project;
    project.stems_key = "song-a";
    project.source_name = "Song A";
    project.timeline_frames = frames;
    project.source_frames = frames;
    project.instrumental_source_frames = frames;
    project.rate = 48000;
    project.next_clip_id = nextClipId;
    project.clips = std::move(vocal);
    project.instrumental_clips = std::move(instrumental);
    return project;
}

inline QString codeName(CommandCode code) { return QString::fromLatin1(commandCodeName(code)); }

inline QString validationCode(const EditProject& project)
{
    std::string code;
    return project.validate(&code) ? QString() : QString::fromStdString(code);
}

// "place+length" pairs of a track, for compact comparisons.
inline QString layoutOf(const std::vector<Clip>& clips)
{
    QStringList parts;
    for (const Clip& clip : clips)
        parts << QStringLiteral("%1@%2[%3,%4)").arg(clip.id).arg(clip.place).arg(clip.source_start).arg(clip.source_end);
    return parts.join(QLatin1Char(' '));
}

}  // namespace quillora::edit::test
