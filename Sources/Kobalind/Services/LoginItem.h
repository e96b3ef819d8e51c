#pragma once
// Starting the app when the user logs in: the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/kobalind.desktop (~/.config when the variable is unset or not absolute).
// The entry counts as enabled while the file exists and does not say Hidden=true. Everything is
// synchronous and quick (one small file); nothing throws.

#include <optional>
#include <string>

namespace kobalind::app {

class LoginItem {
  public:
    enum class Status { enabled, notRegistered };

    virtual ~LoginItem() = default;

    // Read anew at every call.
    virtual Status status() const = 0;
    bool isEnabled() const { return status() == Status::enabled; }

    // Registers (writes the entry) or unregisters (removes it). Returns the error's description on
    // failure, none on success.
    virtual std::optional<std::string> setEnabled(bool on) = 0;
};

// The desktop's autostart entry for this program.
class AutostartLoginItem final : public LoginItem {
  public:
    // `entryPath` empty: $XDG_CONFIG_HOME/autostart/kobalind.desktop, worked out at every call.
    // `program`: the command the entry starts; empty: this process's program file.
    explicit AutostartLoginItem(std::string entryPath = {}, std::string program = {});

    Status status() const override;
    std::optional<std::string> setEnabled(bool on) override;

    // The entry's path in use now.
    std::string entryPath() const;

  private:
    std::string entryPath_;
    std::string program_;
};

} // namespace kobalind::app
