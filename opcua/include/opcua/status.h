#pragma once
// Status codes and the result type that every call of this library returns
// across its boundary. No exception leaves the library.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "opcua/status_codes.h"

namespace opcua {

using StatusCode = std::uint32_t;

inline bool isGood(StatusCode code) { return (code & 0xC0000000u) == 0; }
inline bool isBad(StatusCode code) { return (code & 0x80000000u) != 0; }

// The symbolic name of a standard code ("BadNodeIdUnknown"), or "Unknown".
std::string_view statusName(StatusCode code);

// A failed Result carries a Bad status code.
struct Error {
    StatusCode code;
};

template <class T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : status_(error.code) {}

    bool ok() const { return value_.has_value(); }
    StatusCode status() const { return status_; }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }

private:
    std::optional<T> value_;
    StatusCode status_ = status::Good;
};

}  // namespace opcua
