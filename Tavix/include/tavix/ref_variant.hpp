#pragma once

// A tagged union that either owns its alternative (held in its own storage, never on the heap) or
// refers to an alternative object that lives elsewhere. Copies of an owning variant deep-copy the
// object; copies of a referencing variant copy the reference. References let a large stored payload
// be serialized into many messages without copying it.
//
// Derived is the class built on the template (it names the type that `ref` returns); alternative
// types must be distinct, and alternative 0 must be nothrow default-constructible.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavix {

namespace ref_variant_detail {

template <std::size_t I, class T, class... Rest>
struct type_at : type_at<I - 1, Rest...> {};
template <class T, class... Rest>
struct type_at<0, T, Rest...> {
    using type = T;
};

template <class T, class... Ts>
constexpr std::size_t index_of() {
    constexpr bool matches[] = {std::is_same_v<T, Ts>...};
    for (std::size_t i = 0; i < sizeof...(Ts); ++i) {
        if (matches[i]) {
            return i;
        }
    }
    return sizeof...(Ts);
}

}  // namespace ref_variant_detail

template <class Derived, class... Ts>
class ref_variant {
  public:
    static constexpr std::size_t alternative_count = sizeof...(Ts);

    template <std::size_t I>
    using alt_t = typename ref_variant_detail::type_at<I, Ts...>::type;

    template <class T>
    static constexpr std::size_t index_of = ref_variant_detail::index_of<T, Ts...>();

    template <class T>
    static constexpr bool is_alternative = index_of<T> < sizeof...(Ts);

    ref_variant() noexcept {
        static_assert(std::is_nothrow_default_constructible_v<alt_t<0>>);
        ::new (static_cast<void*>(storage_)) alt_t<0>();
        set_owned(0);
    }

    template <class T, class U = std::remove_cvref_t<T>>
    requires is_alternative<U> ref_variant(T&& value) {
        ::new (static_cast<void*>(storage_)) U(std::forward<T>(value));
        set_owned(index_of<U>);
    }

    ref_variant(const ref_variant& other) {
        if (!other.owns_) {
            set_ref(other.index_, other.ptr_);
            return;
        }
        ops_at(other.index_).copy(storage_, other.ptr_);
        set_owned(other.index_);
    }

    // The source keeps its index and stays owning, holding the moved-from object.
    ref_variant(ref_variant&& other) noexcept { take_from(other); }

    ~ref_variant() { reset(); }

    ref_variant& operator=(const ref_variant& other) {
        if (this != &other) {
            // The copy is complete before the old content goes, so assigning one of our own
            // elements works and a failed copy leaves us unchanged.
            ref_variant copy(other);
            reset();
            take_from(copy);
        }
        return *this;
    }

    ref_variant& operator=(ref_variant&& other) noexcept {
        if (this != &other) {
            ref_variant moved(std::move(other));
            reset();
            take_from(moved);
        }
        return *this;
    }

    template <class T, class U = std::remove_cvref_t<T>>
    requires is_alternative<U> Derived& operator=(T&& value) {
        emplace<index_of<U>>(std::forward<T>(value));
        return static_cast<Derived&>(*this);
    }

    // The new object is built aside first: the arguments may point into our current content, and a
    // constructor that throws leaves this variant unchanged (never in a state without an object).
    template <std::size_t I, class... Args>
    alt_t<I>& emplace(Args&&... args) {
        using T = alt_t<I>;
        T fresh(std::forward<Args>(args)...);
        reset();
        ::new (static_cast<void*>(storage_)) T(std::move(fresh));
        set_owned(I);
        return *static_cast<T*>(ptr_);
    }

    // A referencing variant of the given object; nothing is copied. The object must outlive the
    // result and must not move. Serializers read through such references; writing through one that
    // was made from a const object is the caller's fault.
    template <class U>
    requires is_alternative<U>
    static Derived ref(const U& object) noexcept {
        Derived result;
        result.reset();
        result.set_ref(index_of<U>, const_cast<U*>(&object));
        return result;
    }
    // A reference to a temporary would dangle at once.
    template <class U>
    requires is_alternative<U>
    static Derived ref(const U&&) = delete;

    // A referencing variant of whatever `other` holds or refers to.
    static Derived ref(const ref_variant& other) noexcept {
        Derived result;
        result.reset();
        result.set_ref(other.index_, other.ptr_);
        return result;
    }
    static Derived ref(const ref_variant&&) = delete;

    std::size_t index() const noexcept { return static_cast<std::size_t>(index_); }
    bool owns() const noexcept { return owns_; }

    template <std::size_t I>
    alt_t<I>& get() {
        if (index_ != I) {
            throw std::bad_variant_access();
        }
        return *static_cast<alt_t<I>*>(ptr_);
    }
    template <std::size_t I>
    const alt_t<I>& get() const {
        if (index_ != I) {
            throw std::bad_variant_access();
        }
        return *static_cast<const alt_t<I>*>(ptr_);
    }
    template <class T>
    requires is_alternative<T> T& get() { return get<index_of<T>>(); }
    template <class T>
    requires is_alternative<T>
    const T& get() const { return get<index_of<T>>(); }

    template <std::size_t I>
    alt_t<I>* get_if() noexcept {
        return index_ == I ? static_cast<alt_t<I>*>(ptr_) : nullptr;
    }
    template <std::size_t I>
    const alt_t<I>* get_if() const noexcept {
        return index_ == I ? static_cast<const alt_t<I>*>(ptr_) : nullptr;
    }
    template <class T>
    requires is_alternative<T> T* get_if() noexcept { return get_if<index_of<T>>(); }
    template <class T>
    requires is_alternative<T>
    const T* get_if() const noexcept { return get_if<index_of<T>>(); }

    // Calls f with the active alternative object (const); every call must return the same type.
    template <class F>
    decltype(auto) visit(F&& f) const {
        using R = std::invoke_result_t<F&, const alt_t<0>&>;
        using Thunk = R (*)(F&, const void*);
        static constexpr Thunk table[] = {
            +[](F& fn, const void* p) -> R { return fn(*static_cast<const Ts*>(p)); }...};
        return table[index_](f, ptr_);
    }

  private:
    struct Ops {
        void (*destroy)(void*) noexcept;
        void (*copy)(void* dst, const void* src);
        void (*move)(void* dst, void* src) noexcept;
    };

    template <class T>
    static void destroy_impl(void* p) noexcept {
        if constexpr (!std::is_trivially_destructible_v<T>) {
            static_cast<T*>(p)->~T();
        }
    }
    template <class T>
    static void copy_impl(void* dst, const void* src) {
        ::new (dst) T(*static_cast<const T*>(src));
    }
    template <class T>
    static void move_impl(void* dst, void* src) noexcept {
        static_assert(std::is_nothrow_move_constructible_v<T>, "moves must not fail half-way");
        ::new (dst) T(std::move(*static_cast<T*>(src)));
    }

    static const Ops& ops_at(std::uint64_t i) noexcept {
        static constexpr Ops table[] = {Ops{&destroy_impl<Ts>, &copy_impl<Ts>, &move_impl<Ts>}...};
        return table[i];
    }

    void set_owned(std::uint64_t i) noexcept {
        ptr_ = storage_;
        index_ = i;
        owns_ = true;
    }
    void set_ref(std::uint64_t i, void* p) noexcept {
        ptr_ = p;
        index_ = i;
        owns_ = false;
    }

    // Leaves the empty state (no object); every caller gives the variant new content at once.
    void reset() noexcept {
        if (owns_) {
            ops_at(index_).destroy(ptr_);
        }
        ptr_ = nullptr;
        index_ = 0;
        owns_ = false;
    }

    // Takes other's content into this (empty or freshly constructed) variant.
    void take_from(ref_variant& other) noexcept {
        if (!other.owns_) {
            set_ref(other.index_, other.ptr_);
            return;
        }
        ops_at(other.index_).move(storage_, other.ptr_);
        set_owned(other.index_);
    }

    alignas(Ts...) unsigned char storage_[std::max({sizeof(Ts)...})];
    void* ptr_ = nullptr;
    std::uint64_t index_ = 0;
    bool owns_ = false;
};

}  // namespace tavix
