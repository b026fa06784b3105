#pragma once
// Puts an unpacked report into the output directory only once it is whole.
// The archive is unpacked into a new hidden directory first; a failure there
// (a full disk, a cut archive) removes it and leaves the output directory as
// it was. A missing output directory is then renamed into place in one step;
// in an existing one each top-level entry of the report (file or folder) is
// swapped in atomically, index.html last, and the earlier report's entries
// are removed. Other files in an existing directory stay untouched.
#include <string>

#include "archive/temp_file.h"

namespace korvane::jobs {

// True when the report is in place; failures are logged.
bool write_report_directory(archive::TempArchiveFile& archive, const std::string& directory, const std::string& key);

}  // namespace korvane::jobs
