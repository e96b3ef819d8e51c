#pragma once
// Starting the app when the user logs in: the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/kobalind.desktop (~/.config when the variable is unset or not absolute).
// The entry counts as enabled while the file exists, its Exec starts this program and it does not
// say Hidden=true (how freedesktop's autostart rules switch an entry off).
// Everything is synchronous and quick (one small file); nothing throws.

#include <KobalindCore/System/CoreEnvironment.h>

#include <QString>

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

// The desktop's autostart entry for this program. Its Icon= names the app's picture by its absolute
// path (iconPath()), which resolves on every desktop; the app keeps the picture there (AppIcon).
class AutostartLoginItem final : public LoginItem {
  public:
    // `entryPath` empty: $XDG_CONFIG_HOME/autostart/kobalind.desktop, worked out at every call from
    // `environment`, or from the process's environment as it is then when none is given.
    // `program`: the command the entry starts; empty: this process's program file.
    explicit AutostartLoginItem(std::string entryPath = {}, std::string program = {},
                                std::optional<CoreEnvironment> environment = {});

    // $XDG_DATA_HOME/icons/hicolor/256x256/apps/kobalind.png (~/.local/share when the variable is
    // unset or not absolute): the user's own icon theme folder, so the name "kobalind" resolves too.
    static std::string iconPath(const CoreEnvironment& environment);

    Status status() const override;
    std::optional<std::string> setEnabled(bool on) override;

    // The entry's path in use now.
    std::string entryPath() const;

    // An Exec value that starts `program` with no arguments: quoted by freedesktop's desktop-entry
    // rules (\" \` \$ \\ inside double quotes, %% for %), then escaped as a string value.
    static std::string execValue(const std::string& program);
    // The program an Exec value starts (its first argument, unquoted); empty when it cannot be read.
    static std::string execProgram(const std::string& value);

  private:
    QString programPath() const;

    std::string entryPath_;
    std::string program_;
    std::optional<CoreEnvironment> environment_;
};

} // namespace kobalind::app
