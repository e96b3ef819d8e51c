#include <KobalindCore/System/MessageFrame.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

using namespace kobalind;
using nlohmann::json;

namespace {

// A pipe whose ends close with the test.
struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        closeWrite();
        if (read >= 0) ::close(read);
    }
    void closeWrite() {
        if (write >= 0) ::close(write);
        write = -1;
    }
    void put(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = ::write(write, bytes.data(), bytes.size());
            ASSERT_GT(n, 0);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
};

std::string framed(std::string_view body, std::uint32_t length) {
    std::string out(4, '\0');
    std::memcpy(out.data(), &length, 4);
    out += body;
    return out;
}
std::string framed(std::string_view body) { return framed(body, static_cast<std::uint32_t>(body.size())); }

} // namespace

TEST(MessageFrameTest, WholeMessageArrivesAcrossShortWrites) {
    const std::string body = R"({"type":"hello","browser":"chromium","protocol":1})";
    const std::string bytes = framed(body);
    // Piece sizes that split the length prefix itself and then the body.
    for (const std::vector<std::size_t>& pieces : std::vector<std::vector<std::size_t>>{{1, 1, 1, 1}, {3, 2, 7}, {4}, {5, 1}}) {
        Pipe pipe;
        std::thread writer([&] {
            std::size_t at = 0;
            for (std::size_t piece : pieces) {
                pipe.put(std::string_view(bytes).substr(at, piece));
                at += piece;
                std::this_thread::yield();
            }
            pipe.put(std::string_view(bytes).substr(at));
        });
        const frame::ReadResult result = frame::readMessage(pipe.read, 1024);
        writer.join();
        EXPECT_EQ(result.status, frame::ReadStatus::message) << pieces.size();
        EXPECT_EQ(result.body, body);
    }
}

TEST(MessageFrameTest, EndsAndFaultsOfTheStream) {
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t cap;
        frame::ReadStatus status;
        std::uint32_t announced;
    };
    const std::vector<Case> cases{
        {"closed before a message", "", 1024, frame::ReadStatus::endOfInput, 0},
        {"closed inside the length", std::string("\x05\x00", 2), 1024, frame::ReadStatus::truncated, 0},
        {"closed inside the body", framed("{\"a\":1}", 20), 1024, frame::ReadStatus::truncated, 20},
        {"length over the cap", framed("{}", 1025), 1024, frame::ReadStatus::tooLarge, 1025},
        {"largest length there is", framed("", 0xFFFFFFFFu), std::size_t{64} << 20, frame::ReadStatus::tooLarge, 0xFFFFFFFFu},
        {"exactly the cap", framed(std::string(16, 'x')), 16, frame::ReadStatus::message, 16},
        {"empty body", framed(""), 16, frame::ReadStatus::message, 0},
    };
    for (const Case& c : cases) {
        Pipe pipe;
        pipe.put(c.bytes);
        pipe.closeWrite();
        const frame::ReadResult result = frame::readMessage(pipe.read, c.cap);
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.announced, c.announced) << c.name;
        if (c.status != frame::ReadStatus::message) {
            EXPECT_TRUE(result.body.empty()) << c.name;
        }
    }
}

TEST(MessageFrameTest, AnOversizeLengthReadsNothingOfTheBody) {
    Pipe pipe;
    pipe.put(framed("abc", 2000));
    pipe.put(framed("{}"));
    pipe.closeWrite();
    EXPECT_EQ(frame::readMessage(pipe.read, 1000).status, frame::ReadStatus::tooLarge);
    char rest[3];
    ASSERT_EQ(::read(pipe.read, rest, 3), 3);
    EXPECT_EQ(std::string(rest, 3), "abc");
}

TEST(MessageFrameTest, DeadlineEndsAWaitForAMissingBody) {
    Pipe pipe;
    pipe.put(framed("", 10)); // a length, then nothing
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
    EXPECT_EQ(frame::readMessage(pipe.read, 100, deadline).status, frame::ReadStatus::timedOut);
    EXPECT_EQ(frame::readObject(pipe.read, 100, std::chrono::steady_clock::now()).status, frame::ObjectStatus::timedOut);
}

TEST(MessageFrameTest, OnlyOneJsonObjectIsAnObject) {
    std::string deep;
    for (int i = 0; i < 100; ++i) deep += "{\"a\":";
    deep += "1";
    for (int i = 0; i < 100; ++i) deep += "}";
    const std::vector<std::pair<std::string, frame::ObjectStatus>> cases{
        {R"({"id":1,"op":"list"})", frame::ObjectStatus::object},
        {R"({"s":"[[[[{{{{"})", frame::ObjectStatus::object}, // brackets inside a text are no nesting
        {"not json", frame::ObjectStatus::notAnObject},
        {"[1,2]", frame::ObjectStatus::notAnObject},
        {"42", frame::ObjectStatus::notAnObject},
        {"\"text\"", frame::ObjectStatus::notAnObject},
        {"{\"a\":1} trailing", frame::ObjectStatus::notAnObject},
        {"{\"a\":\"\xff\xfe\"}", frame::ObjectStatus::notAnObject},
        {"", frame::ObjectStatus::notAnObject},
        {deep, frame::ObjectStatus::notAnObject},
    };
    for (const auto& [body, status] : cases) {
        Pipe pipe;
        pipe.put(framed(body));
        pipe.closeWrite();
        EXPECT_EQ(frame::readObject(pipe.read, 4096).status, status) << body;
    }
}

TEST(MessageFrameTest, WritesWhatReadsBackAndRefusesOversize) {
    Pipe pipe;
    const json value{{"id", 3}, {"ok", true}, {"result", {{"tabs", 2}, {"windows", 1}}}};
    ASSERT_TRUE(frame::writeObject(pipe.write, value, 1024));
    EXPECT_FALSE(frame::writeMessage(pipe.write, std::string(65, 'x'), 64)) << "over the cap";
    EXPECT_FALSE(frame::writeObject(pipe.write, json{{"x", std::string(100, 'y')}}, 64));
    ASSERT_TRUE(frame::writeMessage(pipe.write, "{}", 64));
    pipe.closeWrite();
    const frame::ObjectResult first = frame::readObject(pipe.read, 1024);
    ASSERT_EQ(first.status, frame::ObjectStatus::object);
    EXPECT_EQ(first.value, value);
    const frame::ReadResult second = frame::readMessage(pipe.read, 1024);
    EXPECT_EQ(second.body, "{}") << "nothing of the refused messages was written";
    EXPECT_EQ(frame::readMessage(pipe.read, 1024).status, frame::ReadStatus::endOfInput);
}

TEST(MessageFrameTest, WritingToAClosedPeerFailsQuietly) {
    Pipe pipe;
    ::close(pipe.read);
    pipe.read = -1;
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_FALSE(frame::writeMessage(pipe.write, "{}", 64));
}

// Messages come out whole however the bytes arrive: in one piece, byte by byte, or with the next
// message's length in the same read; a length over the cap stops the reader at once.
TEST(MessageFrameReader, TakesWholeMessagesFromAnySplitAndStopsAtALengthOverTheCap) {
    const std::string stream = frame::framed("{\"a\":1}") + frame::framed("") + frame::framed(std::string(300, 'x'));
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{5}, stream.size()}) {
        frame::Reader reader(1000);
        std::vector<std::string> out;
        for (std::size_t at = 0; at < stream.size(); at += step) {
            reader.append(std::string_view(stream).substr(at, step));
            while (auto body = reader.next()) out.push_back(*body);
        }
        EXPECT_EQ(out, (std::vector<std::string>{"{\"a\":1}", "", std::string(300, 'x')})) << step;
        EXPECT_FALSE(reader.midMessage());
        EXPECT_FALSE(reader.tooLarge());
    }
    frame::Reader small(10);
    small.append(frame::framed("{}") + frame::framed(std::string(11, 'y')).substr(0, 4));
    EXPECT_EQ(small.next(), "{}");
    EXPECT_FALSE(small.next());
    EXPECT_TRUE(small.tooLarge());
}
