#include "AppModel.h"

#include "AppModelPrivate.h"

#include <string_view>

namespace kobalind::app {

namespace {

bool isLineBreak(std::string_view s, std::size_t& length) {
    if (!s.empty() && (s[0] == '\n' || s[0] == '\r' || s[0] == '\v' || s[0] == '\f')) return length = 1, true;
    if (s.size() >= 2 && s.substr(0, 2) == "\xC2\x85") return length = 2, true;                                // U+0085
    if (s.size() >= 3 && (s.substr(0, 3) == "\xE2\x80\xA8" || s.substr(0, 3) == "\xE2\x80\xA9")) return length = 3, true; // U+2028/9
    return false;
}

// White space and line breaks removed at both ends.
std::string trimmed(std::string text) {
    for (;;) {
        std::string next = trimmedHorizontalSpace(text);
        std::size_t n = 0;
        while (isLineBreak(next, n)) next.erase(0, n);
        for (bool again = true; again;) {
            again = false;
            for (std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
                if (next.size() < len) continue;
                std::size_t m = 0;
                if (isLineBreak(std::string_view(next).substr(next.size() - len), m) && m == len) {
                    next.erase(next.size() - len);
                    again = true;
                    break;
                }
            }
        }
        if (next == text) return next;
        text = std::move(next);
    }
}

} // namespace

void AppModel::setChat(std::vector<ChatMessage> chat) {
    if (chat_ == chat) return;
    chat_ = std::move(chat);
    emit chatChanged();
    emit changed();
}

void AppModel::setChatBusy(bool busy) {
    if (chatBusy_ == busy) return;
    chatBusy_ = busy;
    emit chatBusyChanged();
    emit changed();
}

// MARK: - Chat

void AppModel::ask(const std::string& question) {
    std::string text = trimmed(question);
    if (text.empty() || chatBusy_) return;

    std::vector<ChatMessage> chat = chat_;
    chat.push_back(ChatMessage{Uuid::random(), ChatMessage::Role::user, text, {}, false});
    setChat(std::move(chat));
    setChatBusy(true);

    d_->background(
        [copy = std::make_shared<const LibraryData>(library_->data()), embedder = embedder_, text = std::move(text)] {
            return Chat(embedder).answer(text, *copy);
        },
        [](AppModel& model, ChatAnswer answer) {
            std::vector<ChatMessage> chat = model.chat_;
            chat.push_back(ChatMessage{Uuid::random(), ChatMessage::Role::assistant, answer.text, std::move(answer.cards),
                                       answer.byAI});
            model.setChat(std::move(chat));
            model.setChatBusy(false);
        });
}

} // namespace kobalind::app
