// The chat: a question goes into the transcript at once, its answer is found on the model's pool over
// a copy of the library.
#include "AppModel.h"

#include "AppModelPrivate.h"

#include <KobalindCore/Values/Unicode.h>

#include <string_view>

namespace kobalind::app {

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
    std::string text = unicode::trimmed(question);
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
