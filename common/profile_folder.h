#pragma once

#include <filesystem>
#include <optional>

namespace tyvo {

// The user's profile folder: the known folder "Profile" on Windows; $HOME, then
// the password database, elsewhere. None when the system cannot tell.
std::optional<std::filesystem::path> profile_folder();

}  // namespace tyvo
