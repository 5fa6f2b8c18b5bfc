/*
 * Checks in one process, without sockets, how a batch of API steps is expanded and run. Free tests
 * give expand_batch_path the bodies of earlier steps and compare the paths or the error text.
 * Fixture tests send whole batches to handle_batch on a server whose manager holds two busy-time
 * samples and numbered connections, so that a peer id taken from a listing can serve as the time
 * window of a later stats step. The difference in http.api_calls before and after a batch shows
 * how far it got.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "http_server.hpp"
#include "server_manager.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/server_connection.hpp"

namespace {

using nlohmann::json;
using server::expand_batch_path;

// Path expansion as a table: bodies of earlier steps → the paths a step's path becomes.
TEST(BatchExpansion, Placeholders) {
    struct Case {
        const char* name;
        std::string path;
        json bodies;
        std::vector<std::string> paths;
    };
    // The outer array holds one body per earlier step, so this is a single step whose body lists
    // three apps: $steps/0/0/id goes to step 0, then its element 0, and gives a.
    const json apps = json::parse(R"([[{"id":"a"},{"id":"b"},{"id":"c"}]])");
    // With two wildcards the first one runs fastest: [1,2] and [3,4] give /1/3, /2/3, /1/4, /2/4.
    // Strings go in bare and other values as their JSON text, both percent-encoded, so an inserted
    // {$steps/0} is plain text and is not expanded again.
    const Case cases[] = {
        {"no placeholder", "/apps", json::array(), {"/apps"}},
        {"first app", "/apps/{$steps/0/0/id}/lobbies", apps, {"/apps/a/lobbies"}},
        {"fan-out element-major", "/apps/{$steps/0/*/id}", apps, {"/apps/a", "/apps/b", "/apps/c"}},
        {"fan-out with no rest", "/x/{$steps/0/*}", json::parse(R"([[1,"t"]])"), {"/x/1", "/x/t"}},
        {"two fan-outs",
         "/{$steps/0/*}/{$steps/1/*}",
         json::parse(R"([[1,2],[3,4]])"),
         {"/1/3", "/2/3", "/1/4", "/2/4"}},
        {"over an empty array", "/apps/{$steps/0/*/id}", json::parse("[[]]"), {}},
        {"empty pointer inserts every body",
         "/x/{$steps}",
         json::parse(R"([7,"s"])"),
         {"/x/%5B7%2C%22s%22%5D"}},
        {"string without quotes", "/x/{$steps/0}", json::parse(R"(["abc"])"), {"/x/abc"}},
        {"number", "/x/{$steps/0}", json::parse("[7]"), {"/x/7"}},
        {"true and null", "/{$steps/0}/{$steps/1}", json::parse("[true,null]"), {"/true/null"}},
        {"no closing brace", "/x/{$steps/0", json::parse("[7]"), {"/x/{$steps/0"}},
        {"twice the same placeholder", "/{$steps/0}/{$steps/0}", json::parse("[7]"), {"/7/7"}},
        {"ids holding / + % are encoded",
         "/apps/{$steps/0}",
         json::parse(R"(["a/b+c%d e"])"),
         {"/apps/a%2Fb%2Bc%25d%20e"}},
        {"inserted text cannot open a placeholder",
         "/x/{$steps/0}",
         json::parse(R"(["{$steps/0}"])"),
         {"/x/%7B%24steps%2F0%7D"}},
        {"invalid UTF-8 is replaced",
         "/x/{$steps/0}",
         json::array({json::array({"\xFF"})}),
         {"/x/%5B%22%EF%BF%BD%22%5D"}},
        {"escaped tokens", "/x/{$steps/0/a~1b/c~0d}", json::parse(R"([{"a/b":{"c~d":5}}])"), {"/x/5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(expand_batch_path(c.path, c.bodies), c.paths);
    }
}

TEST(BatchExpansion, Failures) {
    struct Case {
        const char* name;
        std::string path;
        json bodies;
        std::string error;
    };
    // Parentheses make these vectors of 5, 10 and 11 zeros. Just their lengths matter: 5 x 11 = 55
    // paths are over the limit of 50, while 5 x 10 = 50 are still allowed.
    std::vector<int> five(5), ten(10), eleven(11);
    const Case cases[] = {
        {"current step", "/x/{$steps/1}", json::parse("[1]"), "array index 1 is out of range"},
        {"missing key", "/x/{$steps/0/id}", json::parse("[{}]"), "key 'id' not found"},
        {"token into a number", "/x/{$steps/0/id}", json::parse("[5]"), "unresolved reference token 'id'"},
        {"dash index", "/x/{$steps/-}", json::parse("[5]"), "array index '-'"},
        {"no leading slash", "/x/{$steps0}", json::parse("[5]"),
         "JSON pointer must be empty or begin with '/'"},
        {"leading zero", "/x/{$steps/00}", json::parse("[5]"), "array index '00' must not begin with '0'"},
        {"bad escape", "/x/{$steps/~2}", json::parse("[5]"),
         "escape character '~' must be followed with '0' or '1'"},
        {"wildcard base not an array", "/x/{$steps/0/*}", json::parse("[{}]"),
         "Wildcard base must be an array"},
        {"5 x 11", "/{$steps/0/*}/{$steps/1/*}", json::array({five, eleven}),
         "Batch fan-out limit exceeded (max 50)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            expand_batch_path(c.path, c.bodies);
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            // A substring is enough because the JSON library puts a prefix with the exception's
            // name and number in front of its text.
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(expand_batch_path("/{$steps/0/*}/{$steps/1/*}", json::array({five, ten})).size(), 50u);
    // The rest is parsed per element: with no element a malformed rest goes unnoticed.
    EXPECT_TRUE(expand_batch_path("/x/{$steps/0/*/~9}", json::parse("[[]]")).empty());
}

// A manager with connections of known peer ids and busy-time samples of known ages.
struct BatchFixture : ::testing::Test {
    // Members are built in this order and destroyed in reverse, so the fake clock is in place
    // before the manager exists, and the connections and the HTTP server go before the manager
    // they refer to.
    support::FakeClock clock;
    support::LogCapture logs;
    std::unique_ptr<server::ServerManager> manager =
        std::make_unique<server::ServerManager>(support::quiet_config());
    server::HttpServer http{*manager};
    std::vector<std::unique_ptr<support::ServerConnection>> connections;

    BatchFixture() {
        // Windows of 1 ms see only the newer sample (50), of 2 ms and more both (max 100).
        manager->busy_time.add(100);
        clock.advance_ms(2);
        manager->busy_time.add(50);
    }
    void connect(std::size_t count) {
        const auto entry = support::entry_of(server::ServerType::NameServer, 5058);
        for (std::size_t i = 0; i < count; ++i) {
            // Ids start at 1 and go on across calls, since the vector grows with each turn:
            // connect(10) followed by connect(1) gives 1 to 11.
            const auto id = static_cast<std::uint16_t>(connections.size() + 1);
            connections.push_back(std::make_unique<support::ServerConnection>(*manager, entry, id));
        }
    }
    json batch(const std::string& steps) {
        return http.handle_batch(json::parse("{\"steps\":" + steps + "}"));
    }
    std::string run(const std::string& steps) { return server::dump_json(batch(steps)); }
};

TEST_F(BatchFixture, StepsPlaceholdersAndFanOut) {
    connect(3);
    struct Case {
        const char* name;
        std::string steps;
        std::string result;
        // Router calls expected: one for each expanded path that is tried, including one that
        // fails, and none for a step whose expansion fails.
        std::uint64_t calls;
    };
    // In the unwrapped case the wildcard runs over the step bodies, of which there is one at that
    // point, so it gives a single path with window 1 and the bare body 50. In the failed-step case
    // the third step adds no call, because the batch ends at the first error.
    const Case cases[] = {
        {"placeholder",
         R"([{"path":"/stats/busy_time/max/1000"},{"path":"/stats/busy_time/min/{$steps/0}"}])",
         R"([{"body":100,"status":200,"step":0},{"body":50,"status":200,"step":1}])", 2},
        {"fan-out over three, in order",
         R"([{"path":"/connections"},{"path":"/stats/busy_time/max/{$steps/0/*/peer_id}"}])", "", 4},
        {"one element is not wrapped",
         R"([{"path":"/connections"},{"path":"/stats/busy_time/max/{$steps/*/0/peer_id}"}])", "", 2},
        {"method DELETE reads", R"([{"method":"DELETE","path":"/stats/busy_time/max/1"}])",
         R"([{"body":50,"status":200,"step":0}])", 1},
        {"failed step is last",
         R"([{"path":"/stats/busy_time/max/1"},{"path":"/nothing"},{"path":"/connections"}])",
         R"([{"body":50,"status":200,"step":0},{"error":"Endpoint not found","status":500,"step":1}])", 2},
        {"stats format is its own text", R"([{"path":"/stats"}])",
         R"([{"error":"Invalid stats request format. Expected: /stats/{metric}/{type}/{duration_ms}","status":500,"step":0}])",
         1},
        {"pointer to the current step", R"([{"path":"/stats/busy_time/max/{$steps/0}"}])",
         R"([{"error":"[json.exception.out_of_range.401] array index 0 is out of range","status":500,"step":0}])",
         0},
        {"empty steps", "[]", "[]", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = http.api_calls;
        const auto result = batch(c.steps);
        EXPECT_EQ(http.api_calls - before, c.calls);
        // An empty expected result means that only the calls are compared here; for those two
        // batches the body of the second step is checked after the loop.
        if (!c.result.empty()) {
            EXPECT_EQ(server::dump_json(result), c.result);
        }
    }
    const auto fan =
        batch(R"([{"path":"/connections"},{"path":"/stats/busy_time/max/{$steps/0/*/peer_id}"}])");
    // Peer ids 1, 2 and 3 become windows of 1, 2 and 3 ms. The first sees just the sample 50, the
    // other two also reach the 100 that is 2 ms old.
    EXPECT_EQ(server::dump_json(fan[1]["body"]), "[50,100,100]");
    const auto one =
        batch(R"([{"path":"/connections"},{"path":"/stats/busy_time/max/{$steps/*/0/peer_id}"}])");
    EXPECT_EQ(server::dump_json(one[1]["body"]), "50");
}

TEST_F(BatchFixture, FanOutOverNothingAndItsLimit) {
    // No connection exists yet, so the listing is empty and the fan-out makes no path; that counts
    // as a success with an empty array, not as an error.
    EXPECT_EQ(run(R"([{"path":"/connections"},{"path":"/stats/busy_time/max/{$steps/0/*/peer_id}"}])"),
              R"([{"body":[],"status":200,"step":0},{"body":[],"status":200,"step":1}])");
    // Five bodies before the step, ten or eleven connections in the fifth: 50 paths pass, 55 do not.
    const std::string steps =
        R"([{"path":"/stats/busy_time/max/1"},{"path":"/stats/busy_time/max/1"},{"path":"/stats/busy_time/max/1"},)"
        R"({"path":"/stats/busy_time/max/1"},{"path":"/connections"},)"
        R"({"path":"/stats/busy_time/max/{$steps/4/*/peer_id}y{$steps/*}"}])";
    connect(10);
    auto result = batch(steps);
    ASSERT_EQ(result.size(), 6u);
    EXPECT_EQ(result[5]["body"].size(), 50u);
    connect(1);
    const auto before = http.api_calls;
    result = batch(steps);
    // Only the five earlier steps reach the router: the 55 paths are refused before one of them is
    // tried.
    EXPECT_EQ(http.api_calls - before, 5u);
    // The delimiter J is needed because the text holds a closing parenthesis followed by a quote,
    // which would end a plain raw string early.
    EXPECT_EQ(server::dump_json(result.back()),
              R"J({"error":"Batch fan-out limit exceeded (max 50)","status":500,"step":5})J");
}

TEST_F(BatchFixture, BodyShapeAndStepCount) {
    struct Case {
        const char* name;
        std::string body;
        std::string error;  // "json" for the library's own exceptions
    };
    std::string steps25 = "[";
    for (int i = 0; i < 25; ++i) {
        steps25 += std::string(i ? "," : "") + R"({"path":"/stats/busy_time/max/1"})";
    }
    // Copied while steps25 still lacks its closing bracket, so that one more step can be appended.
    const std::string steps26 = steps25 + R"(,{"path":"/stats/busy_time/max/1"}])";
    steps25 += "]";
    const Case cases[] = {
        {"array", "[]", "Batch request must contain a 'steps' array"},
        {"object", "{}", "Batch request must contain a 'steps' array"},
        {"steps not an array", R"({"steps":{}})", "Batch request must contain a 'steps' array"},
        {"26 steps", "{\"steps\":" + steps26 + "}", "Batch limit exceeded (max 25 steps)"},
        {"method 1", R"({"steps":[{"method":1,"path":"/connections"}]})", "json"},
        {"path 1", R"({"steps":[{"path":1}]})", "json"},
        {"step not an object", R"({"steps":["/connections"]})", "json"},
        {"later bad step drops earlier results", R"({"steps":[{"path":"/connections"},{}]})", "json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = http.api_calls;
        // The two handlers tell the sources apart: a wrong type inside a step comes out as a json
        // exception, while a bad steps value or too many steps is an invalid_argument with an
        // exact text. With the json exception the call count is not compared, since steps before
        // the bad one may have run.
        try {
            http.handle_batch(json::parse(c.body));
            ADD_FAILURE() << "no exception";
        } catch (const json::exception& e) {
            EXPECT_EQ(c.error, "json") << e.what();
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.error);
            EXPECT_EQ(http.api_calls, before) << "the limit is tested before any step runs";
        }
    }
    EXPECT_EQ(batch(steps25).size(), 25u);
}

// The gathered result has a cap checked after each router call: a large fan-out stops early.
TEST_F(BatchFixture, ResultCapStopsEarly) {
    connect(40);
    // The size of a listing depends on the connections, so it is measured with all 40 in place,
    // and the cap is set to five and a half listings. The half leaves room for the 40 numbers of
    // two or three digits.
    const auto one = server::dump_json(http.handle_api("/connections")).size();
    http.batch_result_limit_bytes = one * 5 + one / 2;
    // Read after the measuring call, so that call is not part of the difference.
    const auto before = http.api_calls;
    const auto capped = batch(
        R"([{"path":"/connections"},{"path":"/stats/busy_time/max/{$steps/0/*/peer_id}"},)"
        R"({"path":"/connections"},{"path":"/connections"},{"path":"/connections"},{"path":"/connections"},)"
        R"({"path":"/connections"}])");
    EXPECT_EQ(
        server::dump_json(capped.back()["error"]),
        "\"Batch result limit exceeded (max " + std::to_string(http.batch_result_limit_bytes) + " bytes)\"");
    // Steps count from 0: the listings are step 0 and steps 2 to 6, which makes step 6 the sixth
    // listing.
    EXPECT_EQ(capped.back()["step"], 6u);
    // Five listings and 40 small numbers fit; the sixth listing passes the cap and ends the batch.
    EXPECT_EQ(http.api_calls - before, 5u + 40u + 1u);
}

}  // namespace
