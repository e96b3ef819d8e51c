#pragma once
// A login item for model tests: remembers the switch in memory and can be told to fail or to wait for
// the user's approval (registered, but not enabled), as the desktop's own may.

#include <Kobalind/Services/LoginItem.h>

#include <optional>
#include <string>
#include <vector>

namespace kobalind::app::test {

class FakeLoginItem final : public LoginItem {
  public:
    std::optional<std::string> failWith; // setEnabled fails with this text and changes nothing
    bool awaitsApproval = false;         // registering succeeds, but the status stays off
    bool registered = false;
    std::vector<bool> requests;          // every setEnabled argument, in order

    Status status() const override {
        return registered && !awaitsApproval ? Status::enabled : Status::notRegistered;
    }
    std::optional<std::string> setEnabled(bool on) override {
        requests.push_back(on);
        if (failWith) return failWith;
        registered = on;
        return std::nullopt;
    }
};

} // namespace kobalind::app::test
