// The one exception type of the core: a broken invariant, never an expected outcome.
#pragma once

#include <exception>

namespace kavlo::message {

// Thrown only when an internal check fails. The Python layer's entry guard turns it into the
// internal-error exception; expected outcomes are always returned as values.
class InternalError final : public std::exception {
public:
    explicit InternalError(const char* text) noexcept : text_(text) {}
    const char* what() const noexcept override { return text_; }

private:
    const char* text_;  // always a string literal
};

[[noreturn]] void fail_internal(const char* text);

}  // namespace kavlo::message
