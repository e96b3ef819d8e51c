#pragma once
// The engine that executes a browser-automation script inside the process: source text in, a small
// reply tree or an error number and message out. The bridge builds the scripts and reads the replies;
// the engine only runs them. Here the engines are ExtensionBrowser (the real browser) and
// SimulatedBrowser (demo set-ups and tests).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind {

// One node of a script's reply: a list of nodes, a 32-bit integer, a text, or nothing at all
// (a list item or a reply that is missing). Lists are 1-based when read through `item`, as the
// browser's own replies are.
struct ScriptValue {
    enum class Kind { missing, list, integer, text };

    Kind kind = Kind::missing;
    std::int32_t integerValue = 0;
    std::string textValue;
    std::vector<ScriptValue> items;

    static ScriptValue missing() { return {}; }
    static ScriptValue integer(std::int32_t v) {
        ScriptValue s;
        s.kind = Kind::integer;
        s.integerValue = v;
        return s;
    }
    static ScriptValue text(std::string v) {
        ScriptValue s;
        s.kind = Kind::text;
        s.textValue = std::move(v);
        return s;
    }
    static ScriptValue list(std::vector<ScriptValue> v = {}) {
        ScriptValue s;
        s.kind = Kind::list;
        s.items = std::move(v);
        return s;
    }

    bool isMissing() const { return kind == Kind::missing; }
    bool isList() const { return kind == Kind::list; }
    // Number of items; only a list has any.
    std::size_t itemCount() const { return kind == Kind::list ? items.size() : 0; }
    // Item `oneBased` (1 = first); nullptr when out of range or when that item is missing.
    const ScriptValue* item(std::size_t oneBased) const {
        if (oneBased == 0 || oneBased > itemCount()) return nullptr;
        const ScriptValue& v = items[oneBased - 1];
        return v.isMissing() ? nullptr : &v;
    }
    // The value read as a 32-bit integer: an integer gives itself, anything else 0.
    std::int32_t int32Value() const { return kind == Kind::integer ? integerValue : 0; }
    // The value read as text: a text gives itself, an integer its decimal digits, anything else none.
    std::optional<std::string> stringValue() const {
        if (kind == Kind::text) return textValue;
        if (kind == Kind::integer) return std::to_string(integerValue);
        return std::nullopt;
    }

    friend bool operator==(const ScriptValue&, const ScriptValue&) = default;
};

// What became of one script.
struct ScriptOutcome {
    enum class Status {
        completed,      // `reply` holds the script's result (missing when it returned nothing)
        failed,         // execution failed; number and message as far as the engine gave them
        sourceRejected  // no script could be made from the source text at all
    };

    Status status = Status::completed;
    ScriptValue reply;
    std::optional<std::int64_t> errorNumber;
    std::optional<std::string> errorMessage;

    static ScriptOutcome completed(ScriptValue reply) {
        ScriptOutcome o;
        o.reply = std::move(reply);
        return o;
    }
    static ScriptOutcome failed(std::optional<std::int64_t> number, std::optional<std::string> message) {
        ScriptOutcome o;
        o.status = Status::failed;
        o.errorNumber = number;
        o.errorMessage = std::move(message);
        return o;
    }
    static ScriptOutcome rejected() {
        ScriptOutcome o;
        o.status = Status::sourceRejected;
        return o;
    }
};

class ScriptEngine {
public:
    virtual ~ScriptEngine() = default;
    // Makes a script from `source`, compiles and executes it, and returns its reply or its error.
    // Never throws; every failure is an outcome. Callers serialise their calls themselves.
    virtual ScriptOutcome execute(std::string_view source) = 0;
    // The name of the browser the engine reached last ("Chromium", "Firefox"), for the texts that
    // name it; "" when none answered or the engine stands for no particular browser.
    virtual std::string browserName() const { return {}; }
};

} // namespace kobalind
