#pragma once

#include <memory>

namespace tovan {

// Owns an OpenSSL object and frees it with the library's own free function.
template <auto Free>
struct OpenSslDeleter {
    template <typename T>
    void operator()(T* object) const
    {
        Free(object);
    }
};

template <typename T, auto Free>
using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter<Free>>;

} // namespace tovan
