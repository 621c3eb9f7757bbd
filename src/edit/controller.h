#pragma once

// EditorController owns the edited project and is the only code that changes
// it: every change is a complete candidate copy that is validated, recorded
// as one undo step, numbered and diffed into changed regions before the owner
// hears of it. GUI thread only; no locks, no I/O, no Qt types. Callbacks run
// synchronously once the controller's state is complete.

#include "edit/project.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillora::edit {

enum class CommandCode : std::uint8_t {
    Applied = 0,
    NoChange = 1,
    ClipMissing = 2,
    InvalidRange = 3,
    NoRoom = 4,
    ClipboardMismatch = 5,
    GapNotEmpty = 6,
    DragActive = 7,
    NoHistory = 8,
    InvalidProject = 9,
    Cancelled = 10,
};

// "APPLIED", "NO_CHANGE", ...; "UNKNOWN" for a value outside the enumeration.
std::string_view commandCodeName(CommandCode code) noexcept;

struct CommandResult {
    CommandCode code = CommandCode::NoChange;
    std::string detail;  // the validation code for InvalidProject, else empty
    std::uint64_t revision = 0;
    std::uint64_t clip = 0;  // pasted or copied clip, else 0
    std::vector<ChangedRegion> regions;  // at most one per track, vocal first
};

struct InteractionState {
    std::uint64_t cursor = 0;
    std::uint64_t region_start = 0;
    std::uint64_t region_end = 0;
    std::uint64_t selected_clip = 0;
    Track selected_track = Track::Vocal;

    friend bool operator==(const InteractionState&, const InteractionState&) = default;
};

struct EditCommand {
    enum class Kind : std::uint8_t {
        Split = 0,
        Remove = 1,
        CloseGap = 2,
        Copy = 3,
        Paste = 4,
        Move = 5,
        Trim = 6,
        Props = 7,
        MuteRegion = 8,
        Undo = 9,
        Redo = 10,
    };

    Kind kind = Kind::Split;
    Track track = Track::Vocal;
    std::uint64_t clip = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    float gain_db = 0.0f;
    std::uint32_t fade_in_ms = 0;
    std::uint32_t fade_out_ms = 0;
    std::uint32_t seam_fade_ms = 0;
    bool muted = false;
};

// Undo steps kept; the oldest project is dropped beyond this.
inline constexpr std::size_t kUndoLimit = 100;

class EditorController {
public:
    struct Callbacks {
        std::function<void(const EditProject&)> onVisual;
        std::function<void(const EditProject&, std::uint64_t start, std::uint64_t end)> onChangedSpan;
        std::function<void(const InteractionState&)> onInteraction;
        std::function<void(const EditProject&, const CommandResult&)> onCommit;
    };

    struct Clipboard {
        std::string stems_key;
        Track track = Track::Vocal;
        Clip clip;  // id 0: empty
    };

    explicit EditorController(Callbacks callbacks = {});

    // State read by the owner.
    const EditProject& project() const noexcept { return m_project; }
    const InteractionState& interaction() const noexcept { return m_interaction; }
    const CommandResult& lastResult() const noexcept { return m_lastResult; }
    std::uint64_t revision() const noexcept { return m_revision; }
    bool dirty() const noexcept { return m_dirty; }
    // The owner clears the flag after a successful save.
    void clearDirty() noexcept { m_dirty = false; }
    bool dragging() const noexcept { return m_dragging; }
    Track dragTrack() const noexcept { return m_dragTrack; }
    std::uint64_t dragClip() const noexcept { return m_dragClip; }
    const std::deque<EditProject>& undoHistory() const noexcept { return m_undoHistory; }
    const std::deque<EditProject>& redoHistory() const noexcept { return m_redoHistory; }
    const Clipboard& clipboard() const noexcept { return m_clipboard; }

    // Starts editing `project`: empty histories, revision 0, first clip selected.
    // The clipboard survives; a drag in progress is abandoned.
    void reset(EditProject project);

    // Runs one command; returns a copy of lastResult afterwards.
    CommandResult execute(const EditCommand& command);

    bool undo();
    bool redo();

    // Commits a candidate: refused while dragging, when equal to the current
    // project or when invalid. `clip` is reported in the result.
    bool land(EditProject candidate, std::uint64_t clip);
    // Records a refusal; always false.
    bool reject(CommandCode code, std::string detail = {});

    // Commands; true when the change landed (copy: when copied).
    bool splitAt(Track track, std::uint64_t frame, std::uint32_t seamFadeMs);
    bool removeClip(Track track, std::uint64_t id, std::uint32_t seamFadeMs);
    bool closeGapBoth(std::uint64_t start, std::uint64_t end);
    bool copyClip(Track track, std::uint64_t id);
    // Id of the pasted clip, 0 when refused.
    std::uint64_t pasteAt(Track track, std::uint64_t frame);
    bool moveClip(Track track, std::uint64_t id, std::uint64_t frame);
    bool trimClip(Track track, std::uint64_t id, std::uint64_t sourceStart, std::uint64_t sourceEnd);
    bool setClipProps(Track track, std::uint64_t id, float gainDb, std::uint32_t fadeInMs,
                      std::uint32_t fadeOutMs, bool muted);
    bool muteRegion(Track track, std::uint64_t start, std::uint64_t end);

    // Questions the editor asks before issuing commands; they change nothing.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps(Track track, std::uint64_t skip) const;
    bool nearestLegalPlace(Track track, std::uint64_t length, std::uint64_t desired, std::uint64_t& place) const;
    bool gapBefore(Track track, std::uint64_t id, std::uint64_t& start, std::uint64_t& end) const;
    CommandCode closeGapStatus(std::uint64_t start, std::uint64_t end) const;

    // Dragging: intermediate steps are shown but not validated or recorded;
    // endDrag(true) commits the whole gesture as one undo step.
    bool beginDrag(Track track, std::uint64_t id);
    void dragBody(std::uint64_t desiredPlace);
    void dragHandle(bool leftEdge, std::int64_t delta);
    void endDrag(bool commit);

    // Interaction state; callbacks only when something changed.
    void setCursor(std::uint64_t frame);
    void setRegion(std::uint64_t a, std::uint64_t b);
    void selectClip(Track track, std::uint64_t id);
    void notifyVisual();

    // Lookups on the current project.
    std::uint64_t clampPlace(Track track, std::uint64_t id, std::uint64_t desired) const;
    std::optional<Clip> find(Track track, std::uint64_t id) const;
    std::size_t indexOf(Track track, std::uint64_t id) const;
    const std::vector<Clip>& clipsOf(Track track) const noexcept;
    std::uint64_t sourceFramesOf(Track track) const noexcept;
    static std::uint64_t previousEnd(const std::vector<Clip>& clips, std::size_t index) noexcept;
    std::uint64_t nextStart(const std::vector<Clip>& clips, std::size_t index) const noexcept;

private:
    void committed(const EditProject& previous, std::uint64_t clip);
    void pushUndo(EditProject previous);
    void repairSelection();
    bool stepHistory(std::deque<EditProject>& from, std::deque<EditProject>& to);
    void visual();

    EditProject m_project;
    std::deque<EditProject> m_undoHistory;  // oldest first
    std::deque<EditProject> m_redoHistory;  // most recently undone last
    Clipboard m_clipboard;
    EditProject m_dragOrigin;
    Track m_dragTrack = Track::Vocal;
    InteractionState m_interaction;
    std::uint64_t m_dragClip = 0;
    std::uint64_t m_revision = 0;
    CommandResult m_lastResult;
    bool m_dirty = false;
    bool m_dragging = false;
    Callbacks m_callbacks;
};

// Orders a track by place, ascending.
void sortByPlace(std::vector<Clip>& clips);

}  // namespace quillora::edit
