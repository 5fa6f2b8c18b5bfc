/*
 * Runs Chromium as a child process and exchanges JSON messages with it over two pipes, each
 * message ended by a zero byte. call() sends a command and reads until the reply with its id turns
 * up; whatever else arrives meanwhile goes to on_event(), which records requests, dialogs and
 * script errors. No thread reads in the background, so the records grow only while call() or
 * pump_for() is reading. Navigation, evaluation, clicks and screenshots are all built on call().
 */
#include "support/chromium.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace support {

namespace {

constexpr const char* browser_path = "/usr/bin/chromium";

// Collects six bits per character and emits a byte once eight are there. For "TWFu", T is 19 and W
// is 22, giving 1238 in 12 bits; shifted right by 4 that is 77, the letter M, and 4 bits wait for
// the next character. Characters outside the alphabet, padding included, are skipped, and leftover
// bits at the end are dropped.
std::string base64_decode(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    std::string out;
    int bits = 0;
    unsigned buffer = 0;
    for (const char c : text) {
        const int v = value(c);
        if (v < 0) {
            continue;
        }
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

}  // namespace

bool Chromium::available() {
    return ::access(browser_path, X_OK) == 0;
}

Chromium::Chromium(const std::string& profile_dir) {
    int to_child[2];
    int from_child[2];
    // Close-on-exec keeps the parent's pipe ends out of the browser. The copies dup2 makes on 3
    // and 4 do not inherit the flag, so they survive the exec.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> args = {browser_path,
                                     "--headless=new",
                                     "--remote-debugging-pipe",
                                     "--user-data-dir=" + profile_dir,
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-gpu",
                                     "--disable-extensions",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--metrics-recording-only",
                                     "--window-size=1400,1000",
                                     "about:blank"};
    // The sandbox cannot start as root; anywhere else it stays on.
    if (::geteuid() == 0) {
        // Goes in behind the program path, which has to stay first as argv[0].
        args.insert(args.begin() + 1, "--no-sandbox");
    }
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // The browser reads commands on descriptor 3 and writes replies on 4.
        // Moved out of the way first, so that neither end is overwritten by the other's dup2.
        const int read_end = ::fcntl(to_child[0], F_DUPFD, 10);
        const int write_end = ::fcntl(from_child[1], F_DUPFD, 10);
        ::dup2(read_end, 3);
        ::dup2(write_end, 4);
        const int log_fd = ::open((profile_dir + "/browser.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
        // The pointers refer to the strings in args, which must stay unchanged until execv; the
        // list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execv(browser_path, argv.data());
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The parent has just closed the child's ends; if it kept the write end open, reading would
    // never report the end of the pipe when the browser exits.
    to_browser_ = to_child[1];
    from_browser_ = from_child[0];

    // These two calls address the browser itself, because there is no page session until the
    // attach has answered. Flattened mode lets page messages share this pipe, told apart by their
    // sessionId.
    const auto target = call("Target.createTarget", {{"url", "about:blank"}}, true);
    const auto attached =
        call("Target.attachToTarget", {{"targetId", target.at("targetId")}, {"flatten", true}}, true);
    session_ = attached.at("sessionId").get<std::string>();
    // The browser sends events only for enabled domains: Page for dialogs, Runtime for exceptions,
    // Network for requests.
    call("Page.enable");
    call("Runtime.enable");
    call("Network.enable");
}

// Asks the browser to close, gives it about five seconds (50 turns of 100 ms), then kills it.
// Either way waitpid collects the child, so no zombie remains.
Chromium::~Chromium() {
    if (pid_ > 0) {
        // The pipe may already be broken, and an exception must not leave the destructor.
        try {
            send({{"id", next_id_++}, {"method", "Browser.close"}});
        } catch (...) {
        }
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                // Marks the child as collected, so the kill below cannot hit another process that
                // got the same id.
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    if (to_browser_ >= 0) {
        ::close(to_browser_);
    }
    if (from_browser_ >= 0) {
        ::close(from_browser_);
    }
}

void Chromium::send(const nlohmann::json& message) {
    std::string text = message.dump();
    text.push_back('\0');
    std::size_t done = 0;
    while (done < text.size()) {
        // A pipe may take only part of a long message, so the rest is sent from where the last
        // write stopped.
        const auto n = ::write(to_browser_, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("write to the browser failed");
        }
        done += static_cast<std::size_t>(n);
    }
}

// Messages already in the buffer are returned even when the deadline has passed. An incomplete one
// stays in the buffer for the next call.
std::optional<nlohmann::json> Chromium::read_message(Clock::time_point deadline) {
    for (;;) {
        const auto end = buffer_.find('\0');
        if (end != std::string::npos) {
            auto message = nlohmann::json::parse(buffer_.substr(0, end));
            buffer_.erase(0, end + 1);
            return message;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return std::nullopt;
        }
        if (on_wait) {
            // Calls a copy, so a hook that replaces or clears on_wait does not destroy itself
            // while running.
            auto hook = on_wait;
            hook();
        }
        pollfd p{from_browser_, POLLIN, 0};
        // With a hook the wait is cut to at most 5 ms, so the hook keeps running while the pipe is
        // quiet. Without one it lasts for all the time left.
        if (::poll(&p, 1, on_wait ? std::min<int>(5, static_cast<int>(left)) : static_cast<int>(left)) <= 0) {
            continue;
        }
        char chunk[65536];
        const auto n = ::read(from_browser_, chunk, sizeof(chunk));
        if (n <= 0) {
            throw std::runtime_error("the browser closed its pipe");
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

nlohmann::json Chromium::call(const std::string& method, nlohmann::json params, bool browser,
                              std::chrono::milliseconds timeout) {
    const int id = next_id_++;
    nlohmann::json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!browser) {
        message["sessionId"] = session_;
    }
    send(message);
    // The deadline covers the whole wait; events arriving in between do not extend it.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto reply = read_message(deadline);
        if (!reply) {
            throw std::runtime_error("no answer to " + method);
        }
        // Replies to commands nobody waits for, such as the dialog answer, have another id. They
        // carry no method either, so on_event() ignores them.
        if (reply->contains("id") && (*reply)["id"] == id) {
            if (reply->contains("error")) {
                throw std::runtime_error(method + ": " + (*reply)["error"].dump());
            }
            return reply->value("result", nlohmann::json::object());
        }
        on_event(*reply);
    }
}

void Chromium::on_event(const nlohmann::json& event) {
    const auto method = event.value("method", std::string());
    const auto& params = event.contains("params") ? event["params"] : nlohmann::json::object();
    if (method == "Network.requestWillBeSent") {
        Request request;
        request.id = params.value("requestId", "");
        request.url = params["request"].value("url", "");
        request.method = params["request"].value("method", "");
        requests_.push_back(request);
    } else if (method == "Network.responseReceived") {
        const auto id = params.value("requestId", "");
        // Does not stop at the first match: a redirect reuses its request id, so several records
        // can share one and all take the status.
        for (auto& r : requests_) {
            if (r.id == id) {
                r.status = params["response"].value("status", 0);
            }
        }
    } else if (method == "Network.loadingFailed") {
        const auto id = params.value("requestId", "");
        for (auto& r : requests_) {
            if (r.id == id) {
                r.failed = true;
            }
        }
    } else if (method == "Page.javascriptDialogOpening") {
        dialogs_.push_back(params.value("message", ""));
        // Answered without waiting for the reply: an open dialog blocks the page's script.
        send({{"id", next_id_++},
              {"method", "Page.handleJavaScriptDialog"},
              {"params", {{"accept", true}}},
              {"sessionId", session_}});
    } else if (method == "Runtime.exceptionThrown") {
        script_errors_.push_back(params["exceptionDetails"].dump());
    }
}

void Chromium::navigate(const std::string& url) {
    call("Page.navigate", {{"url", url}});
    wait_for("document.readyState === 'complete'");
}

nlohmann::json Chromium::eval(const std::string& expression) {
    const auto result = call("Runtime.evaluate",
                             {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
    if (result.contains("exceptionDetails")) {
        throw std::runtime_error("script failed: " + result["exceptionDetails"].dump());
    }
    // An expression that yields undefined has no value in the reply and comes back as null.
    return result["result"].value("value", nlohmann::json());
}

bool Chromium::wait_for(const std::string& expression, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        try {
            // The double negation turns any result into a real boolean, so a non-empty string
            // counts as true too.
            if (eval("!!(" + expression + ")") == true) {
                return true;
            }
        } catch (const std::runtime_error&) {
            // A page that is still loading has no context to evaluate in yet.
        }
        // Spaces the attempts 50 ms apart while still recording events and running the on_wait
        // hook.
        pump_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Lasts the full duration even when events arrive, since reading stops only at the deadline.
void Chromium::pump_for(std::chrono::milliseconds duration) {
    const auto deadline = Clock::now() + duration;
    while (auto event = read_message(deadline)) {
        on_event(*event);
    }
}

namespace {

// The selector is written as a JSON string, so quotes inside it cannot end the script's literal
// early. The test is inserted as plain JavaScript with x as the element, so callers must quote
// their own values. The script yields whether an element was found.
std::string click_script(const std::string& selector, const std::string& test) {
    return "(() => { const e = [...document.querySelectorAll(" + nlohmann::json(selector).dump() +
           ")].find(x => " + test + "); if (e) e.click(); return !!e; })()";
}

}  // namespace

bool Chromium::click_text(const std::string& selector, const std::string& text) {
    // The comparison is exact after trimming: "Save" does not match a button reading "Save as".
    return eval(click_script(selector, "x.textContent.trim() === " + nlohmann::json(text).dump())) == true;
}

bool Chromium::click_attribute(const std::string& selector, const std::string& attribute,
                               const std::string& value) {
    return eval(click_script(selector, "x.getAttribute(" + nlohmann::json(attribute).dump() +
                                           ") === " + nlohmann::json(value).dump())) == true;
}

bool Chromium::requested(const std::string& url) const {
    return std::any_of(requests_.begin(), requests_.end(), [&](const Request& r) { return r.url == url; });
}

void Chromium::screenshot(const std::string& path) {
    const auto shot = call("Page.captureScreenshot", {{"format", "png"}});
    std::ofstream out(path, std::ios::binary);
    // The image arrives as base64 text inside the JSON reply and has to be decoded before it is a
    // PNG.
    out << base64_decode(shot.at("data").get<std::string>());
}

// Events not read yet are recorded after the clearing; pump first when they belong to the earlier
// step.
void Chromium::clear_records() {
    requests_.clear();
    dialogs_.clear();
    script_errors_.clear();
}

}  // namespace support
