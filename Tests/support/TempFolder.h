#pragma once
// A fresh folder under the temporary folder for one test, removed with everything in it afterwards.
// Tests never touch the user's real library.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind::test {

class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

    // The names of the entries directly inside the folder, sorted.
    static std::vector<std::string> listing(const std::filesystem::path& folder);

  private:
    std::filesystem::path path_;
};

// Whole-file helpers for fixtures; they fail the current test (and return "") when the file cannot be
// read or written.
std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, std::string_view bytes);

} // namespace kobalind::test
