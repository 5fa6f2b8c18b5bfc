/*
 * Flattens a Value or Message into a byte string, so that a harness can compare two of them with
 * plain string equality. The two public call operators start an empty string and write the
 * alternative's index first. The private helpers then append to that same string, calling each
 * other recursively for nested values. Variable-length parts carry a length or count, which keeps
 * neighbouring parts from running together. RefusalTally and require sit apart from this: they
 * judge outcomes, and both end the process through std::abort when an expectation fails.
 */
#pragma once

// A codec-independent canonical form of Values and Messages for the fuzz oracles. Value equality
// compares arrays of shared hashtables by identity, so two decodings of the same bytes are never
// equal when they hold one; this form writes every table by content instead, its entries sorted by
// their own canonical bytes, so equal contents give equal strings whatever the iteration order.
//
// Also: the re-encoding tally. A decoded value that its codec refuses to write again is legal only
// with one of the texts the caller lists; each is counted and the counts are printed at exit, so a
// campaign shows how often it happened instead of skipping such inputs silently.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "serialization/message.hpp"
#include "serialization/value.hpp"

namespace fuzz_support {

using namespace tavix::ser;

// The canonical form under one codec's rules: `empty_debug_is_absent` for a codec that writes an
// empty debug text of a response as no text (BinaryV18), so that the two count as one.
class CanonicalForm {
  public:
    explicit CanonicalForm(bool empty_debug_is_absent = false)
        : empty_debug_is_absent_(empty_debug_is_absent) {}

  private:
    // Writes eight bytes, lowest first, whatever the byte order of the host: 258 becomes 02 01
    // followed by six zero bytes.
    static void put_u64(std::string& out, uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            out.push_back(static_cast<char>(v >> (8 * i)));
        }
    }

    // The length prefix keeps adjacent texts apart: "ab" then "c" would otherwise give the same
    // bytes as "a" then "bc". It also lets the text hold zero bytes.
    static void put_text(std::string& out, std::string_view text) {
        put_u64(out, text.size());
        out.append(text);
    }

    template <class T>
    static void put_scalar(std::string& out, const T& v) {
        // bool has to be tested before the integral branch, since is_integral is true for it as
        // well and would write eight bytes instead of one.
        if constexpr (std::is_same_v<T, bool>) {
            out.push_back(v ? 1 : 0);
        } else if constexpr (std::is_floating_point_v<T>) {
            // Bit patterns: NaNs and signed zeros must survive a round trip as they are.
            unsigned char bits[sizeof(T)];
            std::memcpy(bits, &v, sizeof(T));
            out.append(reinterpret_cast<const char*>(bits), sizeof(T));
        } else if constexpr (std::is_integral_v<T>) {
            // Going through int64_t sign-extends, so an int16_t of -1 becomes eight FF bytes.
            // Integer width is not visible here; the alternative index written by canonical tells
            // the types apart.
            put_u64(out, static_cast<uint64_t>(static_cast<int64_t>(v)));
        } else {
            put_text(out, v);  // std::string
        }
    }

    // Entries are written in the order the Dictionary iterates them, with no sorting as in
    // canonical_table, so that order is part of the form.
    void canonical_dictionary(std::string& out, const Dictionary& d) const {
        put_u64(out, d.size());
        for (const auto& [key, value] : d) {
            out.push_back(static_cast<char>(key));
            canonical(out, value);
        }
    }

    // The header bytes are part of the form, so two dictionaries with equal pairs but different
    // headers differ. Pairs keep their stored order.
    void canonical_generic(std::string& out, const GenericDictionary& d) const {
        put_text(out, std::string_view(reinterpret_cast<const char*>(d.header.data()), d.header.size()));
        put_u64(out, d.pairs.size());
        for (const auto& [key, value] : d.pairs) {
            canonical(out, key);
            canonical(out, value);
        }
    }

    void canonical_table(std::string& out, const std::shared_ptr<Hashtable>& table) const {
        if (!table) {
            // A null pointer and an empty table stay distinct: the first gives 'N' alone, the
            // second 'T' followed by a zero count.
            out.push_back('N');
            return;
        }
        out.push_back('T');
        std::vector<std::string> entries;
        entries.reserve(table->size());
        for (const auto& [key, value] : *table) {
            // Each entry is built in its own string so that it can be sorted as a unit. Tables
            // nested in the key or value are already in sorted form by then, which makes the outer
            // sort independent of their iteration order too.
            std::string entry;
            canonical(entry, key);
            canonical(entry, value);
            entries.push_back(std::move(entry));
        }
        std::sort(entries.begin(), entries.end());
        put_u64(out, entries.size());
        for (const auto& entry : entries) {
            // After sorting, the length prefix marks where each entry ends.
            put_text(out, entry);
        }
    }

    void canonical_custom(std::string& out, const RawCustomValue& c) const {
        out.push_back(static_cast<char>(c.code));
        put_text(out, std::string_view(reinterpret_cast<const char*>(c.payload.data()), c.payload.size()));
    }

    void canonical_response(std::string& out, uint8_t opcode, int16_t return_code,
                            const std::optional<std::string>& debug, const Dictionary& parameters) const {
        out.push_back(static_cast<char>(opcode));
        // The conversion sign-extends, so -2 is written as FE followed by seven FF bytes, the same
        // layout put_scalar gives integers.
        put_u64(out, static_cast<uint64_t>(return_code));
        // With the flag set, a missing text and "" both write a single 0. Without it, "" writes 1
        // and then a zero length, so the two differ. A non-empty text is written the same way
        // under either setting.
        const bool present = debug && !(empty_debug_is_absent_ && debug->empty());
        out.push_back(present ? 1 : 0);
        if (present) {
            put_text(out, *debug);
        }
        canonical_dictionary(out, parameters);
    }

    void canonical(std::string& out, const Value& value) const {
        // The index keeps equal contents of different types apart, such as a byte 5 and an int32
        // 5. For the empty alternative it is the whole form.
        out.push_back(static_cast<char>(value.index()));
        value.visit([this, &out](const auto& v) {
            using T = std::remove_cvref_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
            } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
                put_scalar(out, v);
            } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
                // Iterating a vector<bool> can yield a proxy object instead of a bool, which
                // put_scalar has no branch for; the loop variable's type forces the conversion.
                put_u64(out, v.size());
                for (const bool b : v) {
                    out.push_back(b ? 1 : 0);
                }
            } else if constexpr (std::is_same_v<T, std::vector<Value>>) {
                // Elements go through canonical, so each carries its own index; the elements of
                // one such array may differ in type.
                put_u64(out, v.size());
                for (const Value& element : v) {
                    canonical(out, element);
                }
            } else if constexpr (std::is_same_v<T, JaggedArray>) {
                put_u64(out, v.elements.size());
                for (const Value& element : v.elements) {
                    canonical(out, element);
                }
            } else if constexpr (std::is_same_v<T, Dictionary>) {
                canonical_dictionary(out, v);
            } else if constexpr (std::is_same_v<T, GenericDictionary>) {
                canonical_generic(out, v);
            } else if constexpr (std::is_same_v<T, std::shared_ptr<Hashtable>>) {
                canonical_table(out, v);
            } else if constexpr (std::is_same_v<T, RawCustomValue>) {
                canonical_custom(out, v);
            } else if constexpr (std::is_same_v<T, EventMessage>) {
                out.push_back(static_cast<char>(v.code));
                canonical_dictionary(out, v.parameters);
            } else if constexpr (std::is_same_v<T, OperationRequestMessage>) {
                out.push_back(static_cast<char>(v.opcode));
                canonical_dictionary(out, v.parameters);
            } else if constexpr (std::is_same_v<T, OperationResponseMessage>) {
                canonical_response(out, v.opcode, v.return_code, v.debug_message, v.parameters);
            } else if constexpr (std::is_same_v<T, PreSerializedValue>) {
                // Compared as raw bytes: the content is not decoded, so two different encodings of
                // one value count as different.
                put_text(out, std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size()));
            } else {
                // The remaining arrays: of numbers, strings, Dictionaries, GenericDictionaries,
                // Hashtables and custom values.
                put_u64(out, v.size());
                // Elements get no index of their own, because the array's index already fixes
                // their type. Null Hashtable elements are handled by canonical_table.
                for (const auto& element : v) {
                    using E = std::remove_cvref_t<decltype(element)>;
                    if constexpr (std::is_same_v<E, Dictionary>) {
                        canonical_dictionary(out, element);
                    } else if constexpr (std::is_same_v<E, GenericDictionary>) {
                        canonical_generic(out, element);
                    } else if constexpr (std::is_same_v<E, std::shared_ptr<Hashtable>>) {
                        canonical_table(out, element);
                    } else if constexpr (std::is_same_v<E, RawCustomValue>) {
                        canonical_custom(out, element);
                    } else {
                        put_scalar(out, element);
                    }
                }
            }
        });
    }

  public:
    // Compare results only with results of the same overload: nothing in the string says whether
    // it came from a Value or a Message.
    std::string operator()(const Value& value) const {
        std::string out;
        canonical(out, value);
        return out;
    }

    std::string operator()(const Message& message) const {
        std::string out;
        out.push_back(static_cast<char>(message.index()));
        // Encryption counts towards equality: the same content sent encrypted and in the clear
        // gives different strings.
        out.push_back(message.encrypted ? 1 : 0);
        message.visit([this, &out](const auto& m) {
            using T = std::remove_cvref_t<decltype(m)>;
            if constexpr (std::is_same_v<T, InitMessage>) {
                // Eight single bytes in fixed order need no count. The braces give init_flag the
                // type of its neighbours, as the list must have one element type.
                for (const uint8_t b : {m.protocol_major, m.protocol_minor, m.init_b2, uint8_t{m.init_flag},
                                        m.client_version_major, m.client_version_minor,
                                        m.client_version_revision, m.client_version_build}) {
                    out.push_back(static_cast<char>(b));
                }
                put_text(out, m.app_id);
            } else if constexpr (std::is_same_v<T, InitResponseMessage>) {
            } else if constexpr (std::is_same_v<T, OperationRequestMessage> ||
                                 std::is_same_v<T, InternalOperationRequestMessage>) {
                // Internal and ordinary requests share this layout and are told apart by the
                // message index written above.
                out.push_back(static_cast<char>(m.opcode));
                canonical_dictionary(out, m.parameters);
            } else if constexpr (std::is_same_v<T, OperationResponseMessage> ||
                                 std::is_same_v<T, InternalOperationResponseMessage>) {
                canonical_response(out, m.opcode, m.return_code, m.debug_message, m.parameters);
            } else if constexpr (std::is_same_v<T, EventMessage>) {
                out.push_back(static_cast<char>(m.code));
                canonical_dictionary(out, m.parameters);
            } else if constexpr (std::is_same_v<T, DisconnectMessage>) {
                // Written in the response layout with a constant 0 as opcode, so the rule for
                // empty debug texts applies to the disconnect text as well.
                canonical_response(out, 0, m.code, m.message, m.parameters);
            } else if constexpr (std::is_same_v<T, GenericValueMessage>) {
                canonical(out, m.value);
            } else {
                // A message type added to the variant without a branch here stops compilation
                // instead of being compared incompletely.
                static_assert(std::is_same_v<T, RawMessage>);
                put_text(out, std::string_view(reinterpret_cast<const char*>(m.data.data()), m.data.size()));
            }
        });
        return out;
    }

  private:
    // Read only in canonical_response. Both sides of a comparison need the same setting.
    bool empty_debug_is_absent_;
};

// Counts of each refusal text, printed once when the process ends.
class RefusalTally {
  public:
    explicit RefusalTally(const char* codec) : codec_(codec) {}
    // A copy would print its counts a second time from its own destructor.
    RefusalTally(const RefusalTally&) = delete;
    RefusalTally& operator=(const RefusalTally&) = delete;
    // Prints one line per distinct text, in the map's sorted order, and nothing if no refusal was
    // counted. std::abort runs no destructors, so a run ended by count or require prints no
    // totals.
    ~RefusalTally() {
        for (const auto& [text, count] : counts_) {
            std::fprintf(stderr, "%s: decoded but not encodable again, %zu x \"%s\"\n", codec_, count,
                         text.c_str());
        }
    }

    // Aborts unless the text is one of the expected ones.
    void count(const std::string& text, std::initializer_list<std::string_view> expected) {
        // The whole text must match, not a prefix. An empty list makes every refusal fatal.
        if (std::find(expected.begin(), expected.end(), text) == expected.end()) {
            std::fprintf(stderr, "%s: unexpected refusal to re-encode a decoded value: \"%s\"\n", codec_,
                         text.c_str());
            std::abort();
        }
        // A text seen for the first time starts from zero, so it is counted as 1.
        ++counts_[text];
    }

  private:
    // Only the pointer is kept, so the name must outlive the tally, as a string literal does.
    const char* codec_;
    std::map<std::string, std::size_t> counts_;
};

// Unlike assert, this check stays active when NDEBUG is defined.
inline void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "oracle failed: %s\n", what);
        std::abort();
    }
}

}  // namespace fuzz_support
