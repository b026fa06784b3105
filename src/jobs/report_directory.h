#pragma once
// Puts an unpacked report into the output directory only once it is whole.
// The archive is unpacked into a new hidden directory first; a failure there
// (a full disk, a cut archive) removes it and leaves the output directory as
// it was. A missing output directory is then renamed into place in one step.
// Into an existing one each file of the report moves on its own, replacing
// the file of the same path in one step, index.html last; missing folders
// are made, and nothing else there is removed: the user's files, also inside
// the report's folders, stay, and so do an earlier report's files that the
// new one does not have. A move that fails puts back the files moved before.
#include <string>

#include "archive/temp_file.h"

namespace korvane::jobs {

// True when the report is in place; failures are logged.
bool write_report_directory(archive::TempArchiveFile& archive, const std::string& directory, const std::string& key);

}  // namespace korvane::jobs
