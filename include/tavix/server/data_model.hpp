#pragma once

// Typed, validated views of an operation request's parameter table.
//
// A model is declared once as a list of Parameters (declared type, key, nullable flag, default
// policy). Its parse turns a request into either a view of the request's table or the finished
// -2 response naming the first failing parameter in declaration order. A view copies scalars and
// refers to strings, lists and tables in place (or to a process-lifetime default object), so it
// owns nothing and must not outlive the request or a change of its table.
//
// A successful parse allocates nothing; text is formatted only for the reported failure.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "serialization/value.hpp"
#include "tavix/server/dict_key_codes.hpp"
#include "tavix/server/enumerations.hpp"
#include "tavix/server/string_literal.hpp"

namespace server::models {

using tavix::StringLiteral;

// The one Value alternative a declared type accepts, and its text in the error messages.
template <class T>
struct WireType;

template <std::size_t Index, StringLiteral Text>
struct WireTypeOf {
    static constexpr std::size_t index = Index;
    static constexpr std::string_view text = Text.view();
};

namespace vi = tavix::ser::value_index;

template <>
struct WireType<bool> : WireTypeOf<vi::boolean, "bool"> {};
template <>
struct WireType<unsigned char> : WireTypeOf<vi::byte, "byte"> {};
template <>
struct WireType<int> : WireTypeOf<vi::int32, "int32"> {};
template <>
struct WireType<std::string> : WireTypeOf<vi::string, "string"> {};
template <>
struct WireType<std::vector<unsigned char>> : WireTypeOf<vi::byte_array, "byte[]"> {};
template <>
struct WireType<std::vector<int>> : WireTypeOf<vi::int32_array, "int32[]"> {};
template <>
struct WireType<std::vector<std::string>> : WireTypeOf<vi::string_array, "string[]"> {};
template <>
struct WireType<std::shared_ptr<tavix::ser::Hashtable>>
    : WireTypeOf<vi::hashtable, "hashtable<value,value>"> {};
// Enumerations travel as a byte and are range-checked after the type check.
template <class E>
requires std::is_enum_v<E>
struct WireType<E> : WireType<unsigned char> {
};

// The received-type text of a Value, by its alternative index.
constexpr std::string_view received_type_text(std::size_t index) noexcept {
    constexpr std::string_view texts[] = {"null",     "bool",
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
                                          "custom"};
    return index < std::size(texts) ? texts[index] : "unknown";
}

// Every enumeration in use is declared as a nested `Enum`; the invalid-enum text names that.
inline constexpr std::string_view enum_type_name = "Enum";

// Default policies.
struct NoDefault {};
// A compile-time constant of the parameter's type.
template <auto Value>
struct DefaultConst {
    static constexpr auto value = Value;
};
// A string default; its object is made on first use and lives until the process exits.
template <StringLiteral Text>
struct DefaultString {
    static constexpr std::string_view text = Text.view();
};
// The value-initialised object of the type (0, an empty list, a reference that holds no table).
struct DefaultInit {};

namespace detail {

template <class T>
struct is_default_const : std::false_type {};
template <auto V>
struct is_default_const<DefaultConst<V>> : std::true_type {};

template <class T>
struct is_default_string : std::false_type {};
template <StringLiteral S>
struct is_default_string<DefaultString<S>> : std::true_type {};

template <class T>
inline constexpr bool is_scalar = std::is_same_v<T, bool> || std::is_same_v<T, unsigned char> ||
                                  std::is_same_v<T, int> || std::is_enum_v<T>;

}  // namespace detail

// A parameter declaration: no storage, only what the parse needs to know at compile time.
template <class T, auto Key, bool Nullable = false, class Default = NoDefault>
struct Parameter {
    using type = T;
    using wire = WireType<T>;
    using default_policy = Default;

    static constexpr unsigned char key = Key;
    static constexpr std::string_view name = Key.name.view();
    static constexpr bool nullable = Nullable;
    static constexpr bool required = !Nullable && std::is_same_v<Default, NoDefault>;
    static constexpr bool scalar = detail::is_scalar<T>;

    static_assert(!(Nullable && !std::is_same_v<Default, NoDefault>),
                  "a parameter is nullable or defaulted, not both");
    static_assert(!detail::is_default_string<Default>::value || std::is_same_v<T, std::string>,
                  "a string default needs a string parameter");
    static_assert(!detail::is_default_const<Default>::value || scalar,
                  "a constant default needs a scalar parameter");

    // Scalars are copied into the view; everything else is referred to. A non-null pointer
    // always, except for an absent nullable reference.
    using field_type =
        std::conditional_t<scalar, std::conditional_t<Nullable, std::optional<T>, T>, const T*>;

    // The process-lifetime default object of this declaration: models that declare the same
    // parameter with the same policy share it.
    static const T& default_object() {
        if constexpr (detail::is_default_string<Default>::value) {
            static const std::string object(Default::text);
            return object;
        } else {
            static const T object{};
            return object;
        }
    }

    static field_type initial() {
        if constexpr (scalar && Nullable) {
            return std::nullopt;
        } else if constexpr (scalar && detail::is_default_const<Default>::value) {
            return static_cast<T>(Default::value);
        } else if constexpr (scalar) {
            return T{};
        } else if constexpr (Nullable) {
            return nullptr;
        } else {
            // A required reference points here until the parse replaces it (or fails).
            return &default_object();
        }
    }
};

// Why one parameter failed; only the reported one is turned into text.
enum class Fault : std::uint8_t { None, TypeMismatch, InvalidEnum, InvalidNull };

struct ParameterFault {
    Fault fault = Fault::None;
    // The received alternative index (type mismatch) or the received byte (invalid enum).
    std::uint8_t received = 0;
};

// The -2 response of a failed parse. Not a template, so the formatting exists once.
inline tavix::ser::OperationResponseMessage parameter_error(std::uint8_t opcode, std::string text) {
    tavix::ser::OperationResponseMessage response;
    response.opcode = opcode;
    response.return_code = -2;
    response.debug_message = std::move(text);
    return response;
}

inline std::string parameter_error_text(Fault fault, std::uint8_t received, std::string_view name,
                                        unsigned key, std::string_view expected) {
    switch (fault) {
        case Fault::TypeMismatch:
            return fmt::format("Type mismatch for parameter '{}' (wire_key={}): expected {}, got {}.", name,
                               key, expected, received_type_text(received));
        case Fault::InvalidEnum:
            return fmt::format(
                "Invalid enum value for parameter '{}' (wire_key={}): value {} is not valid in {}.", name,
                key, unsigned{received}, enum_type_name);
        case Fault::InvalidNull:
            return fmt::format("Invalid null for required parameter '{}' (wire_key={}), expected type {}.",
                               name, key, expected);
        case Fault::None:
            break;
    }
    return fmt::format("Missing required parameter '{}' (wire_key={}), expected type {}.", name, key,
                       expected);
}

template <class... Params>
class ModelView {
  public:
    static constexpr std::size_t size = sizeof...(Params);
    static_assert(size > 0, "a model declares at least one parameter");

    template <std::size_t I>
    using parameter = std::tuple_element_t<I, std::tuple<Params...>>;

    using Result = tl::expected<ModelView, tavix::ser::OperationResponseMessage>;

    static Result parse(const tavix::ser::OperationRequestMessage& request) {
        ModelView view;
        State state;
        if constexpr (size == 1) {
            // One parameter: comparing the key is cheaper than a table and has the same effect.
            for (const auto& [key, value] : request.parameters) {
                if (key == parameter<0>::key) {
                    set<0>(view, state, value);
                }
            }
        } else {
            const auto& table = dispatch_table();
            for (const auto& [key, value] : request.parameters) {
                // Keys no parameter declares are skipped without a word.
                if (const Setter setter = table[key]) {
                    setter(view, state, value);
                }
            }
        }
        return finish(view, state, request.opcode, std::index_sequence_for<Params...>{});
    }

    // A field by its key: a scalar by value, a nullable scalar as an optional, a string, list or
    // table as a const reference, a nullable one as a pointer (null when absent).
    template <unsigned char Key>
    decltype(auto) get() const {
        return at<index_of_key<Key>()>();
    }

    // The same by declaration position.
    template <std::size_t I>
    decltype(auto) at() const {
        using P = parameter<I>;
        const auto& field = std::get<I>(fields_);
        if constexpr (P::scalar || P::nullable) {
            return static_cast<const typename P::field_type&>(field);
        } else {
            return static_cast<const typename P::type&>(*field);
        }
    }

  private:
    struct State {
        std::array<bool, size> seen{};
        std::array<ParameterFault, size> faults{};
    };
    using Setter = void (*)(ModelView&, State&, const tavix::ser::Value&);

    // What the error texts say about each parameter, by declaration position.
    struct Descriptor {
        std::string_view name;
        unsigned key;
        std::string_view expected;
    };
    static constexpr std::array<Descriptor, size> descriptors{
        {{Params::name, Params::key, Params::wire::text}...}};

    ModelView() : fields_(Params::initial()...) {}

    template <unsigned char Key>
    static constexpr std::size_t index_of_key() {
        constexpr std::array<unsigned char, size> keys{Params::key...};
        for (std::size_t i = 0; i < size; ++i) {
            if (keys[i] == Key) {
                return i;
            }
        }
        throw "this model declares no parameter with that key";
    }

    static constexpr bool keys_unique() {
        constexpr std::array<unsigned char, size> keys{Params::key...};
        for (std::size_t i = 0; i < size; ++i) {
            for (std::size_t j = i + 1; j < size; ++j) {
                if (keys[i] == keys[j]) {
                    return false;
                }
            }
        }
        return true;
    }
    static_assert(keys_unique(), "two parameters of a model share a key");

    // Entry k leads to the setter of the parameter with key k; every other entry is empty.
    static const std::array<Setter, 256>& dispatch_table() {
        static constexpr std::array<Setter, 256> table = [] {
            std::array<Setter, 256> entries{};
            fill_table(entries, std::index_sequence_for<Params...>{});
            return entries;
        }();
        return table;
    }
    template <std::size_t... I>
    static constexpr void fill_table(std::array<Setter, 256>& entries, std::index_sequence<I...>) {
        ((entries[parameter<I>::key] = &set<I>), ...);
    }

    template <std::size_t I>
    static void set(ModelView& view, State& state, const tavix::ser::Value& value) {
        using P = parameter<I>;
        using T = typename P::type;
        constexpr std::size_t accepted = P::wire::index;
        auto& field = std::get<I>(view.fields_);
        state.seen[I] = true;
        if (value.index() == vi::null) {
            if constexpr (P::required) {
                state.faults[I] = {Fault::InvalidNull, 0};
            } else if constexpr (P::nullable) {
                field = typename P::field_type{};
            }
            // A defaulted parameter keeps its default.
            return;
        }
        const auto* held = value.template get_if<accepted>();
        if (held == nullptr) {
            state.faults[I] = {Fault::TypeMismatch, static_cast<std::uint8_t>(value.index())};
            return;
        }
        if constexpr (std::is_enum_v<T>) {
            const T candidate = static_cast<T>(*held);
            if (!is_valid(candidate)) {
                state.faults[I] = {Fault::InvalidEnum, *held};
                return;
            }
            field = candidate;
        } else if constexpr (P::scalar) {
            static_assert(std::is_same_v<std::remove_cvref_t<decltype(*held)>, T>);
            field = *held;
        } else {
            static_assert(std::is_same_v<std::remove_cvref_t<decltype(*held)>, T>);
            field = held;
        }
    }

    template <std::size_t... I>
    static Result finish(const ModelView& view, const State& state, std::uint8_t opcode,
                         std::index_sequence<I...>) {
        std::size_t failed = size;
        // Declaration order decides, not key order: stop at the first failing parameter.
        (void)((failing<I>(state) ? (failed = I, true) : false) || ...);
        if (failed == size) {
            return view;
        }
        const Descriptor& what = descriptors[failed];
        const ParameterFault& fault = state.faults[failed];
        return tl::make_unexpected(parameter_error(
            opcode, parameter_error_text(fault.fault, fault.received, what.name, what.key, what.expected)));
    }

    template <std::size_t I>
    static bool failing(const State& state) {
        return state.faults[I].fault != Fault::None || (parameter<I>::required && !state.seen[I]);
    }

    std::tuple<typename Params::field_type...> fields_;
};

}  // namespace server::models
