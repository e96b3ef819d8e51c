#pragma once

#include <KobalindCore/UseCases/Chat.h>
#include <KobalindCore/Values/Models.h>

#include <string>
#include <vector>

namespace kobalind::app {

// One line of the chat transcript.
struct ChatMessage {
    enum class Role { user, assistant };
    Uuid id;
    Role role = Role::user;
    std::string text;
    std::vector<ChatCard> cards; // always empty for a question
    bool byAI = false;           // always false for a question

    friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

} // namespace kobalind::app
