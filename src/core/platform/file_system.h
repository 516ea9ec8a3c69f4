#pragma once

#include <string>

namespace varnelo {

// The file-system calls the local store needs. Paths are UTF-8 text; failures other than the
// outcomes named here throw AppException with the path and the system's reason.

bool pathExists(const std::string& path);
bool isRegularFile(const std::string& path);
bool isAbsolutePath(const std::string& path);

// Joins with the platform's separator ("\" on Windows).
std::string joinPath(const std::string& base, const std::string& name);
std::string absolutePath(const std::string& path);

// True when both name the same file or folder by the platform's rules (the same file reached
// through links, case-insensitive names on Windows), not by text equality. Either may be missing.
bool samePath(const std::string& a, const std::string& b);

// Creates the folder and every missing parent.
void createDirectories(const std::string& path);

// Removes a file; false when there was none.
bool removeFile(const std::string& path);

enum class RenameOutcome {
    renamed,
    // Something already exists at the new name; nothing was changed.
    targetExists,
};

// Renames a file without ever replacing what already exists at the new name, atomically (a
// check before a plain rename could race with another process creating the target).
RenameOutcome renameWithoutReplacing(const std::string& from, const std::string& to);

// The folder of the running program, and the current working directory.
std::string executableDirectory();
std::string currentDirectory();

} // namespace varnelo
