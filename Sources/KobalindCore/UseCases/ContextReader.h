#pragma once
// Project context: the readable text of the user's project folders, as the hint engine takes it.

#include <KobalindCore/Text/ContextHints.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind {

struct UserContext;

// Reads only files named exactly "CLAUDE.md", "TODO.yaml" or "README.md", in a connected folder and
// up to two levels below it. Never writes anything there. Never fails: whatever cannot be listed
// or read is left out. Only regular files are opened and no symbolic link below a connected folder
// is followed, so a FIFO or device with an allowed name cannot block the reader.
namespace ContextReader {

inline constexpr std::size_t maxChars = 30000;   // characters kept from one file
inline constexpr std::size_t readCap = 120000;   // bytes read from one file
inline constexpr int depthLimit = 2;             // deepest level listed (the connected folder is 0)

bool isAllowedName(std::string_view name);

std::vector<ProjectText> projects(const UserContext& context);

// Number of projects the folder alone yields (free text empty).
std::size_t projectCount(const std::string& folderPath);

} // namespace ContextReader

} // namespace kobalind
