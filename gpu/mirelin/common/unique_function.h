// A move-only callable wrapper, for deferred work that owns what it captures.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace Common {

// The callable lives on the heap behind Concept, so callables of different types fit the same
// wrapper.
template <typename Result, typename... Args>
class UniqueFunction {
public:
    UniqueFunction() = default;

    // Excluding UniqueFunction itself keeps this template from wrapping a wrapper where a move or
    // a refused copy is meant.
    template <typename F>
        requires(!std::is_same_v<std::decay_t<F>, UniqueFunction> &&
                 std::is_invocable_r_v<Result, F&, Args...>)
    UniqueFunction(F&& function)
        : callable{std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(function))} {}

    UniqueFunction(UniqueFunction&&) noexcept = default;
    UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

    // Call only when operator bool gives true, as an empty wrapper has nothing to invoke. Const
    // covers the pointer alone, so the callable may still change its own state.
    Result operator()(Args... args) const {
        return callable->Invoke(std::forward<Args>(args)...);
    }

    explicit operator bool() const {
        return static_cast<bool>(callable);
    }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual Result Invoke(Args... args) = 0;
    };
    template <typename F>
    struct Model final : Concept {
        // Temporaries are moved in, which lets move-only callables be stored; lvalues are copied
        // by the constructor below.
        explicit Model(F&& f) : function{std::move(f)} {}
        explicit Model(const F& f) : function{f} {}
        Result Invoke(Args... args) override {
            return function(std::forward<Args>(args)...);
        }
        F function;
    };

    std::unique_ptr<Concept> callable;
};

} // namespace Common
