// A process-wide object created on first use and freed at normal exit.
#pragma once

#include <memory>

namespace Common {

template <typename T>
class Singleton {
public:
    static T* Instance() {
        // Function-local static: created exactly once, also with concurrent first callers.
        static const std::unique_ptr<T> instance{new T{}};
        return instance.get();
    }
};

} // namespace Common
