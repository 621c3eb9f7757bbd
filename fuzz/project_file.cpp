// Edit project files: whatever loads validates, saves and loads again equal.
#include "editor/project_io.h"

#include "fuzz_support.h"

namespace project_io = quillora::desktop::project_io;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The input becomes project.json in the scratch folder, overwritten on each run.
    const QString path = quillora::fuzz::writeScratch(QStringLiteral("project.json"), quillora::fuzz::bytesOf(data, size));
    quillora::edit::EditProject project;
    // Inputs that do not load are skipped; anything that loads must validate.
    if (!project_io::load(path, project).ok)
        return 0;
    FUZZ_CHECK(project.validate());
    const QString saved = quillora::fuzz::scratch() + QStringLiteral("/saved.json");
    const project_io::Outcome outcome = project_io::save(saved, project);
    // Saving may fail only with PROJECT_LIMIT; any other failure aborts.
    FUZZ_CHECK(outcome.ok || outcome.code == QLatin1String("PROJECT_LIMIT"));
    if (!outcome.ok)
        return 0;
    quillora::edit::EditProject again;
    FUZZ_CHECK(project_io::load(saved, again).ok);
    // The project read back from the save must equal the one saved.
    FUZZ_CHECK(again == project);
    return 0;
}
