#include "serialization/value.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "support/value_print.hpp"

namespace tavix::ser {
namespace {

// The index is the IPC codec's type byte: a reordered or inserted alternative breaks the wire.
template <std::size_t I, class T>
constexpr bool at = std::is_same_v<Value::alt_t<I>, T>;
static_assert(at<0, std::monostate> && at<1, bool> && at<2, unsigned char> && at<3, short> && at<4, int> &&
              at<5, long long> && at<6, float> && at<7, double> && at<8, std::string>);
static_assert(at<9, std::vector<unsigned char>> && at<10, std::vector<bool>> && at<11, std::vector<short>> &&
              at<12, std::vector<int>> && at<13, std::vector<long long>> && at<14, std::vector<float>> &&
              at<15, std::vector<double>> && at<16, std::vector<std::string>> && at<17, std::vector<Value>>);
static_assert(at<18, JaggedArray> && at<19, Dictionary> && at<20, GenericDictionary> &&
              at<21, std::shared_ptr<Hashtable>> && at<22, RawCustomValue> && at<23, EventMessage> &&
              at<24, OperationRequestMessage> && at<25, OperationResponseMessage>);
static_assert(at<26, std::vector<Dictionary>> && at<27, std::vector<GenericDictionary>> &&
              at<28, std::vector<std::shared_ptr<Hashtable>>> && at<29, std::vector<RawCustomValue>> &&
              at<30, PreSerializedValue>);
static_assert(Value::alternative_count == 31);

// Only exact alternative types (and int64_t, which is long here) build a Value: an unsigned or a
// char converted silently would pick a wire type nobody chose.
static_assert(!std::is_constructible_v<Value, unsigned> && !std::is_constructible_v<Value, char> &&
              !std::is_constructible_v<Value, std::size_t> && std::is_constructible_v<Value, int64_t>);

// A Value built from an alternative object must pick that object's index (an implicit conversion
// to a neighbouring type, say int to long long, would change the wire type).
TEST(ValueModel, ConstructionPicksTheAlternativeOfTheArgumentType) {
    struct Case {
        Value value;
        std::size_t index;
    };
    const Case cases[] = {
        {Value{}, 0},
        {Value{true}, 1},
        {Value{static_cast<unsigned char>(5)}, 2},
        {Value{static_cast<short>(5)}, 3},
        {Value{5}, 4},
        {Value{5LL}, 5},
        {Value{int64_t{5}}, 5},
        {Value{1.5f}, 6},
        {Value{1.5}, 7},
        {Value{"text"}, 8},
        {Value{std::vector<unsigned char>{1}}, 9},
        {Value{std::vector<bool>{true}}, 10},
        {Value{std::vector<Value>{}}, 17},
        {Value{JaggedArray{}}, 18},
        {Value{Dictionary{}}, 19},
        {Value{std::shared_ptr<Hashtable>{}}, 21},
        {Value{OperationResponseMessage{}}, 25},
        {Value{std::vector<std::shared_ptr<Hashtable>>{}}, 28},
        {Value{PreSerializedValue{}}, 30},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.index(), c.index);
        EXPECT_TRUE(c.value.owns());
    }
}

// The Value itself lives inline: sized by its largest alternative, nothing allocated for it.
TEST(ValueModel, LargestAlternativeIsTheOperationResponse) {
    for (std::size_t size : {sizeof(std::string), sizeof(Dictionary), sizeof(GenericDictionary),
                             sizeof(EventMessage), sizeof(RawCustomValue)}) {
        EXPECT_LE(size, sizeof(OperationResponseMessage));
    }
    EXPECT_LE(sizeof(Value), sizeof(OperationResponseMessage) + 2 * sizeof(void*) + alignof(Value));
}

TEST(ValueModel, DefaultIsOwningNullAndGetChecksTheIndex) {
    Value v;
    EXPECT_EQ(v.index(), 0u);
    EXPECT_TRUE(v.owns());
    EXPECT_NO_THROW(v.get<0>());
    EXPECT_THROW(v.get<1>(), std::bad_variant_access);
    EXPECT_EQ(v.get_if<1>(), nullptr);
    EXPECT_NE(v.get_if<0>(), nullptr);
}

// A type that counts its live objects, to see which operations of the template build or destroy.
struct Counted {
    static inline int live = 0;
    static inline int copies = 0;
    int id = 0;
    explicit Counted(int i) : id(i) { ++live; }
    Counted(const Counted& o) : id(o.id) {
        ++live;
        ++copies;
    }
    Counted(Counted&& o) noexcept : id(o.id) { ++live; }
    Counted& operator=(const Counted&) = default;
    ~Counted() { --live; }
};

class Probe : public ref_variant<Probe, std::monostate, Counted, std::string> {
  public:
    using ref_variant::ref_variant;
    using ref_variant::operator=;
};

class RefVariantCounting : public ::testing::Test {
  protected:
    void SetUp() override {
        Counted::live = 0;
        Counted::copies = 0;
    }
};

// A referencing variant must never copy or destroy the object it refers to.
TEST_F(RefVariantCounting, ReferencingCopiesMovesAndDestroysNothing) {
    {
        Counted object(7);
        {
            Probe r = Probe::ref(object);
            Probe copy = r;
            Probe moved = std::move(copy);
            Probe assigned;
            assigned = r;
            assigned = std::move(moved);
            EXPECT_FALSE(assigned.owns());
            EXPECT_EQ(&assigned.get<1>(), &object);
            EXPECT_EQ(Counted::live, 1);
        }
        EXPECT_EQ(Counted::live, 1);
        EXPECT_EQ(Counted::copies, 0);
        EXPECT_EQ(object.id, 7);
    }
    EXPECT_EQ(Counted::live, 0);
}

// Owning variants deep-copy on copy and destroy exactly what they own, also across reassignment.
TEST_F(RefVariantCounting, OwningCopiesDeepAndDestroysOnce) {
    {
        Probe a{Counted(1)};
        Probe b = a;
        EXPECT_EQ(Counted::copies, 1);
        EXPECT_NE(&a.get<1>(), &b.get<1>());
        b = std::string("replaced");
        EXPECT_EQ(Counted::live, 1);
        Probe& self = a;
        a = self;  // self-assignment keeps the object
        EXPECT_EQ(Counted::live, 1);
        EXPECT_EQ(a.get<1>().id, 1);
        b = std::move(a);
        EXPECT_EQ(Counted::live, 2);  // the moved-from object stays in a until a is destroyed
        EXPECT_TRUE(a.owns());
    }
    EXPECT_EQ(Counted::live, 0);
}

TEST(ValueModel, CopyOfReferenceSharesTheObjectAndDestroyingItLeavesTheObject) {
    std::string text(100, 'x');  // heap-held, so ASan sees a wrong free
    {
        Value r = Value::ref(text);
        Value copy = r;
        EXPECT_FALSE(copy.owns());
        EXPECT_EQ(&copy.get<8>(), &text);
    }
    EXPECT_EQ(text, std::string(100, 'x'));
}

TEST(ValueModel, RefOfValueFollowsTheStorageOrTheReferencedObject) {
    Value owner{std::string(50, 'a')};
    Value r1 = Value::ref(owner);
    Value r2 = Value::ref(r1);
    EXPECT_EQ(r1.index(), 8u);
    EXPECT_FALSE(r2.owns());
    EXPECT_EQ(&r2.get<8>(), &owner.get<8>());
}

TEST(ValueModel, MoveLeavesOwningSourceMovedFromAndReferencingSourceUnchanged) {
    Value owning{std::string(40, 's')};
    Value target = std::move(owning);
    EXPECT_EQ(owning.index(), 8u);
    EXPECT_TRUE(owning.owns());
    EXPECT_TRUE(owning.get<8>().empty());
    EXPECT_EQ(target.get<8>(), std::string(40, 's'));

    std::string text = "elsewhere";
    Value r = Value::ref(text);
    Value moved = std::move(r);
    EXPECT_FALSE(r.owns());
    EXPECT_EQ(&r.get<8>(), &text);
    EXPECT_EQ(&moved.get<8>(), &text);
}

// Copies of a Hashtable Value share one table: a property change through one is seen by all.
TEST(ValueModel, HashtableIsSharedOnCopy) {
    Value a{std::make_shared<Hashtable>()};
    Value b = a;
    b.get<21>()->emplace(Value{1}, Value{"one"});
    ASSERT_EQ(a.get<21>()->size(), 1u);
    EXPECT_EQ(a.get<21>()->at(Value{1}), Value{"one"});

    Value arr{std::vector<std::shared_ptr<Hashtable>>{a.get<21>(), nullptr}};
    Value arr_copy = arr;
    EXPECT_EQ(arr_copy.get<28>()[0].get(), a.get<21>().get());
    EXPECT_EQ(arr_copy.get<28>()[1], nullptr);
}

TEST(ValueModel, SelfAssignmentKeepsTheValue) {
    Value v{std::vector<Value>{Value{std::string(30, 'k')}, Value{2}}};
    Value& alias = v;
    v = alias;
    v = std::move(alias);
    ASSERT_EQ(v.index(), 17u);
    ASSERT_EQ(v.get<17>().size(), 2u);
    EXPECT_EQ(v.get<17>()[0], Value{std::string(30, 'k')});
}

// Assigning one of a Value's own elements to it: the old array must not be freed before the new
// content is complete (ASan reports the use after free otherwise).
TEST(ValueModel, AssignFromOwnElement) {
    auto make = [] {
        return Value{std::vector<Value>{Value{std::string(60, 'e')},
                                        Value{std::vector<Value>{Value{std::string(70, 'n')}}}}};
    };
    Value copy_target = make();
    copy_target = copy_target.get<17>()[0];
    EXPECT_EQ(copy_target, Value{std::string(60, 'e')});

    Value move_target = make();
    move_target = std::move(move_target.get<17>()[1]);
    ASSERT_EQ(move_target.index(), 17u);
    EXPECT_EQ(move_target.get<17>()[0], Value{std::string(70, 'n')});

    // Assignment of an alternative object that lives inside the target itself.
    Value nested = make();
    nested = nested.get<17>()[1].get<17>();
    ASSERT_EQ(nested.index(), 17u);
    EXPECT_EQ(nested.get<17>()[0], Value{std::string(70, 'n')});

    Value text{std::string(80, 't')};
    text.emplace<8>(text.get<8>(), 10, 5);
    EXPECT_EQ(text.get<8>(), std::string(5, 't'));
}

TEST(ValueModel, CopyOfMixedArrayKeepsEachElementsMode) {
    std::string outside(45, 'o');
    Value arr{std::vector<Value>{Value{std::string(45, 'i')}, Value::ref(outside)}};
    Value copy = arr;
    const auto& elements = copy.get<17>();
    EXPECT_TRUE(elements[0].owns());
    EXPECT_NE(&elements[0].get<8>(), &arr.get<17>()[0].get<8>());
    EXPECT_FALSE(elements[1].owns());
    EXPECT_EQ(&elements[1].get<8>(), &outside);
}

TEST(ValueModel, AssigningStringReplacesDictionary) {
    Value v{Dictionary{{1, Value{std::string(50, 'd')}}}};
    v = std::string("plain");
    EXPECT_EQ(v.index(), 8u);
    EXPECT_TRUE(v.owns());
    EXPECT_EQ(v.get<8>(), "plain");

    v.assign_string_array({"a", "b"});
    EXPECT_EQ(v.index(), 16u);
    EXPECT_EQ(v.assign_string("c"), "c");
    EXPECT_EQ(v.index(), 8u);
}

// A constructor that throws inside emplace or an assignment must not leave a Value whose reads
// dereference a null pointer: the Value keeps its previous content.
TEST(ValueModel, FailedEmplaceLeavesTheValueUsable) {
    Value v{std::string(20, 'p')};
    const auto too_many = std::numeric_limits<std::size_t>::max();
    EXPECT_THROW(v.emplace<9>(too_many), std::length_error);
    EXPECT_EQ(v.index(), 8u);
    EXPECT_TRUE(v.owns());
    EXPECT_EQ(v.get<8>(), std::string(20, 'p'));

    Value r = Value::ref(v);
    EXPECT_THROW(r.emplace<16>(too_many), std::length_error);
    EXPECT_EQ(&r.get<8>(), &v.get<8>());
    Value copy = r;
    EXPECT_EQ(copy, v);
}

}  // namespace
}  // namespace tavix::ser
