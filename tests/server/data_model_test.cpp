/*
 * Checks how server requests are parsed into typed parameter models: which byte values an
 * enumeration accepts, how a value of the wrong type is named in the error, which objects the
 * parsed fields refer to, and that a successful parse allocates nothing. Requests are built in
 * memory and handed to a model's static parse, which gives either a view or an error. A view
 * refers to objects in the request, to objects the request itself refers to, or to shared
 * defaults, so the tests compare addresses as well as values.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/allocation_counter.hpp"
#include "support/model_outcome.hpp"
#include "tavix/server/game_server_models.hpp"
#include "tavix/server/master_server_models.hpp"

namespace {

using namespace server::models;
using namespace support::wire;
using tavix::ser::OperationRequestMessage;
namespace keys = tavix::DictKeyCodes;

// The opcode need not belong to the model under test: the model is chosen by type, and one test
// below parses a single 227 request with five of them.
OperationRequestMessage request(std::uint8_t opcode, tavix::ser::Dictionary parameters) {
    OperationRequestMessage message;
    message.opcode = opcode;
    message.parameters = std::move(parameters);
    return message;
}

// Both ends are included, so range(0, 2) is {0, 1, 2}.
std::set<int> range(int first, int last) {
    std::set<int> values;
    for (int v = first; v <= last; ++v) {
        values.insert(v);
    }
    return values;
}

struct EnumCase {
    const char* what;
    // Pointing at an instance of parse_outcome hides the model type, which lets one loop run rows
    // for different models.
    support::ModelOutcome (*parse)(const OperationRequestMessage&);
    std::uint8_t opcode;
    unsigned char key;
    // The parameter's name as it appears in results and errors. It can differ from the
    // enumeration: MatchmakingType is reported as "Position".
    const char* name;
    std::set<int> valid;
};

// Every byte value against each enumeration's exact set: a set that is one value too wide or too
// narrow shows up here.
TEST(ParameterEnumerations, AllByteValuesAgainstTheirSets) {
    // The cache set has a gap, 0 to 7 and then 10 to 13, so 8 and 9 must be refused. A plain check
    // against the maximum would let them through.
    std::set<int> cache = range(0, 7);
    cache.merge(range(10, 13));
    // The last row uses the same key and name as the LobbyType row, but LobbyFilterModel takes a
    // plain byte there and accepts all 256 values, while LobbyModel accepts only 0, 2 and 3.
    const EnumCase cases[] = {
        {"ReceiverGroup", &support::parse_outcome<RaiseEventModel>, 253, 246, "ReceiverGroup", range(0, 2)},
        {"CacheOperation", &support::parse_outcome<RaiseEventModel>, 253, 247, "Cache", cache},
        {"LobbyType", &support::parse_outcome<LobbyModel>, 229, 212, "LobbyType", {0, 2, 3}},
        {"MatchmakingType", &support::parse_outcome<JoinRandomGameModel>, 225, 223, "Position", range(0, 2)},
        {"LobbyFilterModel's plain byte", &support::parse_outcome<LobbyFilterModel>, 221, 212, "LobbyType",
         range(0, 255)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop
        // would not end.
        for (int v = 0; v < 256; ++v) {
            SCOPED_TRACE(v);
            support::ModelRow row{c.what, c.parse, c.opcode, {{c.key, byte(static_cast<unsigned char>(v))}}};
            if (c.valid.count(v) != 0) {
                // A row expects either a field or an error: for the cache key, 7 gives "Cache=7"
                // while 8 gives the bad-enum text.
                row.fields = {std::string(c.name) + "=" + std::to_string(v)};
            } else {
                row.error = support::texts::bad_enum(c.name, c.key, v);
            }
            support::expect_row(row);
        }
    }
}

// The received-type text of every Value alternative, as clients see it in a type mismatch.
TEST(ParameterErrors, ReceivedTypeTextOfEveryAlternative) {
    // The position is the index of the Value alternative, so the order must follow the variant.
    // Too many entries would not compile, but too few would leave null pointers at the end.
    const std::array<const char*, tavix::ser::value_index::count> texts = {
        "null",     "bool",
        "byte",     "int16",
        "int32",    "int64",
        "float",    "double",
        "string",   "byte[]",
        "bool[]",   "int16[]",
        "int32[]",  "int64[]",
        "float[]",  "double[]",
        "string[]", "object[]",
        "unknown",  "dictionary<byte,value>",
        "unknown",  "hashtable<value,value>",
        "custom",   "unknown",
        "unknown",  "unknown",
        "unknown",  "unknown",
        "unknown",  "unknown",
        "unknown"};
    // The alternative's index has to be a compile-time constant for emplace, so a pack expansion
    // takes the place of a loop.
    const auto check = [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                // int32 is skipped because it is the type ActorNo expects, and null because it
                // counts as an absent parameter and is not a type mismatch.
                if constexpr (I != tavix::ser::value_index::null && I != tavix::ser::value_index::int32) {
                    Value value;
                    value.template emplace<I>();
                    // The table under 251 is present so that the value under 254 is the one thing
                    // wrong with the request.
                    const auto parsed =
                        SetPropertiesModel::parse(request(252, {{251, table(0)}, {254, value}}));
                    // ASSERT returns only from the inner lambda, so the remaining alternatives are
                    // still checked after a failure.
                    ASSERT_FALSE(parsed) << I;
                    EXPECT_EQ(parsed.error().debug_message,
                              support::texts::mismatch("ActorNo", 254, "int32", texts[I]))
                        << I;
                }
            }(),
            ...);
    };
    check(std::make_index_sequence<tavix::ser::value_index::count>{});
}

// Fields point at the objects inside the request, owning and referencing Values alike.
TEST(ModelViews, ReferToTheRequestsObjects) {
    // Kept in a named variable because the view's fields are compared with objects inside it.
    auto request_227 =
        request(227, {{255, Value("room")}, {204, strings({"p"})}, {248, table(2)}, {249, no_table()}});
    const auto& params = request_227.parameters;
    const auto view = JoinOrCreateGameModel::parse(request_227);
    ASSERT_TRUE(view);
    // Equal addresses prove that the field is the request's own string; equal contents would also
    // pass for a copy.
    EXPECT_EQ(&view->get<keys::GameAndActor::GameId>(), params.find(255)->second.get_if<std::string>());
    EXPECT_EQ(&view->get<keys::RpcAndPlugins::Plugins>(),
              params.find(204)->second.get_if<std::vector<std::string>>());
    EXPECT_EQ(&view->get<keys::Properties::GameProperties>(), params.find(248)->second.get_if<Table>());
    // The value from no_table() still holds a Table, so the field refers to it in the request and
    // not to the default object.
    EXPECT_EQ(&view->get<keys::Properties::ActorProperties>(), params.find(249)->second.get_if<Table>());

    // Referencing Values lead to the object they refer to, owned outside the request.
    const std::vector<int> actors{4, 5};
    const std::vector<unsigned char> add{1};
    // The request is a temporary that is gone after this line. The field checked next leads to
    // actors, which outlives it.
    const auto raised = RaiseEventModel::parse(request(253, {{252, Value::ref(actors)}}));
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->get<keys::GameAndActor::ActorList>(), &actors);
    const auto changed = ChangeGroupsModel::parse(request(248, {{238, Value::ref(add)}}));
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->get<keys::RoutingAndEvents::Add>(), &add);
    // An absent list reads as a null pointer, which a caller can tell apart from an empty list.
    EXPECT_EQ(changed->get<keys::RoutingAndEvents::Remove>(), nullptr);
}

// One process-lifetime default object per parameter declaration, shared by the models that
// declare it and distinct from other declarations' defaults.
TEST(ModelViews, DefaultsAreOneObjectPerDeclaration) {
    const auto empty = request(227, {});
    const auto create = CreateGameModel::parse(empty);
    const auto join = JoinGameModel::parse(empty);
    const auto random = JoinRandomGameModel::parse(empty);
    const auto list = GameListModel::parse(empty);
    const auto lobby = LobbyModel::parse(empty);
    ASSERT_TRUE(create && join && random && list && lobby);
    // This address identifies the shared default of GameId; the other models must return the very
    // same object.
    const std::string* game_id = &create->get<keys::GameAndActor::GameId>();
    EXPECT_EQ(&join->get<keys::GameAndActor::GameId>(), game_id);
    EXPECT_EQ(&random->get<keys::GameAndActor::GameId>(), game_id);
    EXPECT_EQ(&random->get<keys::RoutingAndEvents::Data>(), &list->get<keys::RoutingAndEvents::Data>());
    // Separate declarations keep separate defaults, so the address tells which declaration a field
    // came from.
    EXPECT_NE(&list->get<keys::RoutingAndEvents::Data>(), game_id);
    EXPECT_NE(&lobby->get<keys::AuthAndLobby::LobbyName>(), game_id);
    EXPECT_TRUE(game_id->empty());

    // A null keeps the same default object as an absent key, parse after parse.
    const auto again = JoinRandomGameModel::parse(request(225, {{248, null()}, {255, null()}}));
    ASSERT_TRUE(again);
    EXPECT_EQ(&again->get<keys::Properties::GameProperties>(),
              &random->get<keys::Properties::GameProperties>());
    // The default for a table parameter is itself a null table, so callers must test it before
    // use.
    EXPECT_EQ(again->get<keys::Properties::GameProperties>(), nullptr);
    EXPECT_EQ(&again->get<keys::GameAndActor::GameId>(), game_id);

    const auto first = JoinOrCreateGameModel::parse(request(226, {{255, Value("a")}}));
    const auto second = JoinOrCreateGameModel::parse(request(226, {{255, Value("b")}}));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(&first->get<keys::RpcAndPlugins::Plugins>(), &second->get<keys::RpcAndPlugins::Plugins>());
    EXPECT_EQ(&first->get<keys::Properties::GameProperties>(),
              &second->get<keys::Properties::GameProperties>());
    // Two parameters declared in the same model still have a default object each.
    EXPECT_NE(&first->get<keys::Properties::GameProperties>(),
              &first->get<keys::Properties::ActorProperties>());
}

// A successful parse must not touch the heap: no copies of strings, lists or tables.
TEST(ModelViews, SuccessfulParseAllocatesNothing) {
    // The room id and the first plugin name are too long for the usual small-string buffer, so a
    // copy of either would allocate and be counted. With short strings a copy could go unnoticed.
    const auto join = request(226, {{255, Value("a room id long enough to be on the heap")},
                                    {250, Value(false)},
                                    {215, byte(1)},
                                    {204, strings({"plugin one that is on the heap too", "two"})},
                                    {248, table(8)},
                                    {249, table(3)},
                                    {235, Value(1000)},
                                    {236, Value(2000)},
                                    {191, Value(3)},
                                    {232, Value(true)},
                                    {237, Value(true)},
                                    {239, Value(false)}});
    const auto raise = request(253, {{252, ints({1, 2, 3, 4, 5, 6, 7, 8})}, {246, byte(1)}, {247, byte(4)}});
    // Default objects are made on first use; that is not the parse's cost.
    ASSERT_TRUE(JoinOrCreateGameModel::parse(request(226, {{255, Value("x")}})));

    // Nothing but the two parses may sit between the two readings; the assertions come later so
    // that their own allocations are not counted.
    const std::size_t before = support::heap_allocations();
    const auto joined = JoinOrCreateGameModel::parse(join);
    const auto raised = RaiseEventModel::parse(raise);
    const std::size_t allocations = support::heap_allocations() - before;

    ASSERT_TRUE(joined && raised);
    EXPECT_EQ(allocations, 0u);
    // Shows that the parse really read the parameters, since a parse that skipped them would also
    // allocate nothing.
    EXPECT_EQ(joined->get<keys::GameSettings::PlayerTTL>(), 1000);

    // The counter does count: a failure formats its text.
    const std::size_t before_failure = support::heap_allocations();
    // A byte is given where GameId needs a string, which forces the failure.
    EXPECT_FALSE(JoinOrCreateGameModel::parse(request(226, {{255, byte(1)}})));
    EXPECT_GT(support::heap_allocations() - before_failure, 0u);
}

}  // namespace
