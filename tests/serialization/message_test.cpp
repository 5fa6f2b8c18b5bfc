/*
 * Checks how a Message holds its current alternative: as default-constructed init data, as a value
 * copied or moved in, or as a reference to an object owned elsewhere. Two kinds of evidence are
 * used: equality shows that the contents survived, and address comparison shows whether a copy was
 * made. The encrypted flag sits beside the alternative and has to follow it through copies and
 * moves.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "serialization/message.hpp"
#include "support/value_print.hpp"

namespace tavix::ser {
namespace {

// The tests below address alternatives by bare number, such as get<4>() for an event, so
// reordering the list fails here at compile time.
static_assert(std::is_same_v<Message::alt_t<0>, InitMessage> &&
              std::is_same_v<Message::alt_t<3>, OperationResponseMessage> &&
              std::is_same_v<Message::alt_t<4>, EventMessage> &&
              std::is_same_v<Message::alt_t<8>, GenericValueMessage> &&
              std::is_same_v<Message::alt_t<9>, RawMessage>);

// A client that omits init fields is served by these defaults; protocol 1.8 selects BinaryV18.
TEST(Message, InitMessageDefaults) {
    InitMessage init;
    EXPECT_EQ(init.protocol_major, 1);
    EXPECT_EQ(init.protocol_minor, 8);
    EXPECT_EQ(init.init_b2, 15);
    EXPECT_FALSE(init.init_flag);
    EXPECT_EQ(init.client_version_major, 4);
    EXPECT_EQ(init.client_version_minor, 1);
    EXPECT_EQ(init.client_version_revision, 6);
    EXPECT_EQ(init.client_version_build, 8);
    EXPECT_TRUE(init.app_id.empty());

    Message m;
    EXPECT_EQ(m.index(), 0u);
    EXPECT_FALSE(m.encrypted);
    EXPECT_EQ(m.get<0>(), init);
}

// The child configuration travels as a reference into the parent's tree: it must not be copied,
// and an owning Value must be moved in rather than copied.
TEST(Message, GenericValueTakesValueByMoveRule) {
    std::string config(200, 'c');
    Value borrowed = Value::ref(config);
    Message by_ref;
    by_ref.emplace_generic_value(borrowed);
    ASSERT_EQ(by_ref.index(), 8u);
    // The outer 8 selects the generic value message, the inner 8 the string inside its Value.
    // Equal text would also pass for a copy, hence the address.
    EXPECT_EQ(&by_ref.get<8>().value.get<8>(), &config);

    Value owned{std::string(200, 'o')};
    Message by_move;
    by_move.emplace_generic_value(std::move(owned));
    // After the move the source is still an owning string Value, now emptied; a copy would have
    // left its 200 characters behind.
    EXPECT_EQ(owned.index(), 8u);
    EXPECT_TRUE(owned.owns());
    EXPECT_TRUE(owned.get<8>().empty());
    EXPECT_EQ(by_move.get<8>().value, Value{std::string(200, 'o')});
}

TEST(Message, ResponseIsCopiedInAndEncryptedFlagTravelsWithCopies) {
    OperationResponseMessage response{230, -2, "no room", {{1, Value{true}}}};
    Message m;
    m.encrypted = true;
    m.emplace_operation_response(response);
    ASSERT_EQ(m.index(), 3u);
    EXPECT_NE(&m.get<3>(), &response);
    EXPECT_EQ(m.get<3>(), response);

    Message copy = m;
    EXPECT_TRUE(copy.encrypted);
    EXPECT_EQ(copy.get<3>(), response);
    Message moved = std::move(copy);
    EXPECT_TRUE(moved.encrypted);
    EXPECT_EQ(moved.get<3>().debug_message, std::optional<std::string>("no room"));
}

TEST(Message, ReferencingMessageMovesAsReference) {
    EventMessage event{7, {{2, Value{std::string(50, 'e')}}}};
    Message r = Message::ref(event);
    Message moved = std::move(r);
    EXPECT_FALSE(moved.owns());
    EXPECT_EQ(&moved.get<4>(), &event);
    // Moving a reference duplicates the pointer, so the source still reaches the event, unlike the
    // emptied owning Value above.
    EXPECT_EQ(&r.get<4>(), &event);
}

// Absent and empty debug texts are different responses.
TEST(Message, AbsentAndEmptyDebugMessageDiffer) {
    OperationResponseMessage absent{1, 0, std::nullopt, {}};
    OperationResponseMessage empty{1, 0, std::string(), {}};
    EXPECT_FALSE(absent == empty);
    EXPECT_FALSE(Value{absent} == Value{empty});
}

}  // namespace
}  // namespace tavix::ser
