#pragma once

// Access lists of files and folders. Plain C++, Windows only.

#include <string>

namespace vexo::win32 {

// Replaces the access list of a file or folder with a protected one (nothing inherited from the
// parent): full control for the user the process runs as, SYSTEM and Administrators, and nobody
// else. A folder passes the three entries on to everything created in it. Gives a Win32 error
// code, 0 when done.
long restrictToUserSystemAndAdministrators(const std::u16string &path, bool isFolder);

} // namespace vexo::win32
