#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>
#include <nlohmann/json.hpp>

namespace support {

// Headless Chromium driven over the DevTools protocol on a pipe (--remote-debugging-pipe): one
// page, its network requests and dialogs recorded. Nothing is downloaded; the browser is the
// system's /usr/bin/chromium.
class Chromium {
  public:
    using Clock = std::chrono::steady_clock;

    struct Request {
        std::string id;
        std::string url;
        std::string method;
        int status = 0;       // 0 until a response arrived
        bool failed = false;  // loading failed (refused, blocked, aborted)
    };

    // True when the browser binary exists on this machine.
    static bool available();

    // Starts the browser with a fresh profile in `profile_dir` and opens one blank page.
    explicit Chromium(const std::string& profile_dir);
    ~Chromium();
    Chromium(const Chromium&) = delete;
    Chromium& operator=(const Chromium&) = delete;

    // Sends a command to the page (or to the browser with `browser` set) and waits for its result;
    // throws std::runtime_error on a protocol error or time-out.
    nlohmann::json call(const std::string& method, nlohmann::json params = nlohmann::json::object(),
                        bool browser = false, std::chrono::milliseconds timeout = std::chrono::seconds(15));

    void navigate(const std::string& url);
    // Evaluates an expression in the page (promises awaited) and returns its value.
    nlohmann::json eval(const std::string& expression);
    // Evaluates `expression` until it yields true or the time-out passes.
    bool wait_for(const std::string& expression,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads events for a while without sending anything.
    void pump_for(std::chrono::milliseconds duration);
    // Clicks the first element matching `selector` whose trimmed text is `text`, or whose
    // `attribute` is `value`; false when there is none.
    bool click_text(const std::string& selector, const std::string& text);
    bool click_attribute(const std::string& selector, const std::string& attribute, const std::string& value);
    // True when the page requested exactly this URL.
    bool requested(const std::string& url) const;
    // Writes a PNG of the page.
    void screenshot(const std::string& path);

    // Called on every turn of a wait: a test that serves the pages from its own thread ticks its
    // server here.
    std::function<void()> on_wait;

    const std::vector<Request>& requests() const { return requests_; }
    // Messages of the dialogs the page opened (each accepted at once).
    const std::vector<std::string>& dialogs() const { return dialogs_; }
    // Uncaught script errors of the page.
    const std::vector<std::string>& script_errors() const { return script_errors_; }
    void clear_records();

  private:
    void send(const nlohmann::json& message);
    // Reads one message; nothing when the deadline passes.
    std::optional<nlohmann::json> read_message(Clock::time_point deadline);
    void on_event(const nlohmann::json& event);

    pid_t pid_ = -1;
    int to_browser_ = -1;
    int from_browser_ = -1;
    std::string buffer_;
    int next_id_ = 1;
    std::string session_;
    std::vector<Request> requests_;
    std::vector<std::string> dialogs_;
    std::vector<std::string> script_errors_;
};

}  // namespace support
