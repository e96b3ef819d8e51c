#pragma once
// The one base of the errors the core throws on purpose (StoreError, LanguageModelError,
// UnusableAnswerError, SleepOptionsDecodeError, Cancelled, BrowserError): a caller that only needs
// to know that an operation failed, and its text, catches Error. what() is that text; each type
// says for itself whom the text is for.

#include <stdexcept>

namespace kobalind {

class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

} // namespace kobalind
